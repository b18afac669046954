-- wrk script of bench/compare.sh: registrations or logins, one request in flight per connection.
--   wrk ... https://HOST:PORT/api/v1/auth/register -- register TAG
--       a new account per request, named TAG<thread>x<count> (unique within a run)
--   wrk ... https://HOST:PORT/api/v1/auth/login -- login N [PREFIX]
--       logs in a random member PREFIX1..PREFIXN (default prefix "member") with the
--       password every seeded member shares
-- done() prints one line of key=value pairs: requests, successful replies, per second.
local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("tid", counter)
  table.insert(threads, thread)
end

local mode, tag, members, prefix
local tid, seq, ok, failed = 0, 0, 0, 0
local password = "benchmark-password"

function init(args)
  mode = args[1] or "login"
  tid = wrk.thread:get("tid")
  if mode == "register" then
    tag = args[2] or "r"
  else
    members = tonumber(args[2] or "1")
    prefix = args[3] or "member"
    math.randomseed(os.time() * 100 + tid)
  end
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  local body
  seq = seq + 1
  if mode == "register" then
    body = string.format('{"username":"%s%dx%d","password":"%s"}', tag, tid, seq, password)
  else
    body = string.format('{"username":"%s%d","password":"%s"}', prefix, math.random(1, members), password)
  end
  return wrk.format(nil, nil, nil, body)
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 else failed = failed + 1 end
  wrk.thread:set("ok", ok)
  wrk.thread:set("failed", failed)
end

function done(summary, latency, requests)
  local all_ok, all_failed = 0, 0
  for _, t in ipairs(threads) do
    all_ok = all_ok + (t:get("ok") or 0)
    all_failed = all_failed + (t:get("failed") or 0)
  end
  local secs = summary.duration / 1e6
  io.write(string.format("auth_load requests=%d ok=%d failed=%d secs=%.3f ok_per_s=%.2f p50_ms=%.1f p99_ms=%.1f\n",
    summary.requests, all_ok, all_failed, secs, all_ok / secs,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
