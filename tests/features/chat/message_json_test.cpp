/*
 * Fixes the exact text of a message in its two JSON forms: the value form, whose keys are sorted,
 * and the message.updated frame, whose keys keep a declared order. Two samples run through both
 * forms, one with the optional parts left out and one with them filled in. A field added to
 * messages has to appear in both forms, and the literals here change with it.
 */
#include "features/chat/message_json.hpp"

#include <gtest/gtest.h>

#include "base/json/json_write.hpp"

namespace korvo::chat {
namespace {

// The quotes and the line break in the content make the expected texts cover escaping as well.
Message plain() {
  Message m;
  m.id = 12;
  m.channel_id = 3;
  m.author_id = 7;
  m.content = "hallo \"du\"\n";
  m.created_at = 1700000000000;
  return m;
}

// Builds on plain() and sets what that leaves out. The negative forwarded_from shows that the sign
// is kept, and the second poll option has no voters so that an empty list inside a nested record
// is covered.
Message full() {
  Message m = plain();
  m.reply_to = 11;
  m.reply_preview = ReplyPreview{11, 8, "vorher"};
  m.edited_at = 1700000000500;
  m.mentions = {8, 9};
  m.attachments = {Attachment{"0123456789abcdef0123456789abcdef", "a.png", 42, "image/png"}};
  m.reactions = {ReactionGroup{"\xF0\x9F\x91\x8D", {5, 7}}, ReactionGroup{"\xE2\x9D\xA4", {6}}};
  m.pinned_at = 1700000001000;
  m.forwarded_from = -4;
  m.poll = Poll{"Wann?", {PollOption{"heute", {7}}, PollOption{"morgen", {}}}, true, std::nullopt};
  return m;
}

TEST(MessageJson, ValueFormWritesKeysInByteOrderAtEveryLevel) {
  // Sorting reaches into the nested records: an attachment starts with filename here, but with id
  // in the frame.
  EXPECT_EQ(json::dump(message_to_json(full())),
            R"({"attachments":[{"filename":"a.png","id":"0123456789abcdef0123456789abcdef","mime":"image/png","size":42}],)"
            R"("author_id":7,"channel_id":3,"content":"hallo \"du\"\n","created_at":1700000000000,)"
            R"("edited_at":1700000000500,"forwarded_from":-4,"id":12,"mentions":[8,9],"pinned_at":1700000001000,)"
            R"("poll":{"ends_at":null,"multi":true,"options":[{"text":"heute","voters":[7]},{"text":"morgen","voters":[]}],"question":"Wann?"},)"
            R"("reactions":[{"emoji":"👍","users":[5,7]},{"emoji":"❤","users":[6]}],)"
            R"("reply_preview":{"author_id":8,"content":"vorher","id":11},"reply_to":11})");
}

TEST(MessageJson, ValueFormWithoutPollHasNoPollMemberAndNullsForAbsentValues) {
  // Absent values are written as null and empty lists as [], but a missing poll drops its key
  // altogether. Clients must tell the two cases apart.
  EXPECT_EQ(json::dump(message_to_json(plain())),
            R"({"attachments":[],"author_id":7,"channel_id":3,"content":"hallo \"du\"\n","created_at":1700000000000,)"
            R"("edited_at":null,"forwarded_from":null,"id":12,"mentions":[],"pinned_at":null,"reactions":[],)"
            R"("reply_preview":null,"reply_to":null})");
}

TEST(MessageJson, UpdatedFrameWritesDeclaredOrder) {
  // Compared as text, since parsing would lose the order this test is about.
  EXPECT_EQ(*encode_message_updated(full()),
            R"({"ev":"message.updated","d":{"id":12,"channel_id":3,"author_id":7,"content":"hallo \"du\"\n",)"
            R"("reply_to":11,"reply_preview":{"id":11,"author_id":8,"content":"vorher"},)"
            R"("created_at":1700000000000,"edited_at":1700000000500,"mentions":[8,9],)"
            R"("attachments":[{"id":"0123456789abcdef0123456789abcdef","filename":"a.png","size":42,"mime":"image/png"}],)"
            R"("reactions":[{"emoji":"👍","users":[5,7]},{"emoji":"❤","users":[6]}],)"
            R"("pinned_at":1700000001000,"forwarded_from":-4,)"
            R"("poll":{"question":"Wann?","options":[{"text":"heute","voters":[7]},{"text":"morgen","voters":[]}],"multi":true,"ends_at":null}}})");
}

TEST(MessageJson, UpdatedFrameWithoutPollEndsWithForwardedFrom) {
  auto m = plain();
  m.reply_to = 99;  // the answered message is gone: the id stays, the preview is null
  EXPECT_EQ(*encode_message_updated(m),
            R"({"ev":"message.updated","d":{"id":12,"channel_id":3,"author_id":7,"content":"hallo \"du\"\n",)"
            R"("reply_to":99,"reply_preview":null,"created_at":1700000000000,"edited_at":null,"mentions":[],)"
            R"("attachments":[],"reactions":[],"pinned_at":null,"forwarded_from":null}})");
}

TEST(MessageJson, BothFormsCarryTheSameContent) {
  // The straight writer and the value writer must never drift apart: parse both and compare.
  for (const auto& m : {plain(), full()}) {
    // Parsed objects compare equal whatever their key order, so only names and values count here.
    // Both samples are needed: one compares filled fields, the other nulls and the missing poll.
    auto frame = nlohmann::json::parse(*encode_message_updated(m));
    EXPECT_EQ(frame.at("d"), message_to_json(m));
  }
}

TEST(MessageJson, ControlCharactersAndInvalidUtf8AreEscapedLikeEveryFrame) {
  auto m = plain();
  // The literal is split because 'b' is a hex digit and would otherwise become part of the \x01
  // escape. The string has four bytes: 'a', 0x01, 'b' and 0xff.
  m.content = std::string("a\x01" "b\xff", 4);
  auto frame = *encode_message_updated(m);
  EXPECT_NE(frame.find(R"("content":"a\u0001b)"), std::string::npos) << frame;
  // The parser rejects invalid UTF-8, so this fails if the byte 0xff reaches the frame unchanged.
  EXPECT_TRUE(nlohmann::json::accept(frame));
}

}  // namespace
}  // namespace korvo::chat
