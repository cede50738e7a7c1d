#include "base/heap.h"
#include "host/app.h"

int main(int argc, char** argv) {
    heap::keep_freed_memory();
    return host::run(argc, argv);
}
