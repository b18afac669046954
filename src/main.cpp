#include <cstdio>
int main() { std::puts(KORVO_VERSION); return 0; }
