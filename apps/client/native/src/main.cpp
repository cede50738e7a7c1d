/*
 * Adjusts the heap before the host starts, then returns its exit code.
 */
#include "base/heap.h"
#include "host/app.h"
#include "updater_settings.h"

int main(int argc, char** argv) {
    heap::keep_freed_memory();
    return host::run(argc, argv, updater_settings());
}
