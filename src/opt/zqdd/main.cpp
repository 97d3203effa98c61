// zqdd entry point. The option table and the copy engine attach here.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("zqdd 1.7.7.0\n");
        return 0;
    }
    std::fprintf(stderr, "zqdd: the copy engine is not part of this build yet\n");
    return 1;
}
