// The one place the updater's build settings enter the program: CMake cache
// variables, none set by default, so a build without them checks nothing
// and no key is built in.
#include "updater_settings.h"

#ifndef TARNWICK_UPDATE_SERVER
#error "TARNWICK_UPDATE_SERVER must be defined (empty: no release server)"
#endif
#ifndef TARNWICK_UPDATE_PUBKEY
#error "TARNWICK_UPDATE_PUBKEY must be defined (empty: no key)"
#endif
#ifndef TARNWICK_UPDATE_CA_FILE
#error "TARNWICK_UPDATE_CA_FILE must be defined (empty: the system trust store)"
#endif

host::UpdaterSettings updater_settings() {
    return {TARNWICK_UPDATE_SERVER, TARNWICK_UPDATE_PUBKEY, TARNWICK_UPDATE_CA_FILE};
}
