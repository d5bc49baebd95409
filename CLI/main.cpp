#include <cstdio>

int main() {
    std::puts("usage: kestrovane <command>");
    return 0;
}
