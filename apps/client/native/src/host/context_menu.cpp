/*
 * Decides the context menu's entries and their labels; actions not possible at the moment stay
 * listed but disabled, so the order never shifts.
 */
#include "host/context_menu.h"

namespace host {

std::vector<MenuEntry> context_menu_entries(const MenuPlace& place) {
    if (!place.editable) return {};
    return {
        {EditAction::Cut, place.can_cut},
        {EditAction::Copy, place.can_copy},
        {EditAction::Paste, place.can_paste},
        {EditAction::SelectAll, place.can_select_all},
    };
}

const char* action_label(EditAction action) {
    switch (action) {
        case EditAction::Cut: return "Cut";
        case EditAction::Copy: return "Copy";
        case EditAction::Paste: return "Paste";
        case EditAction::SelectAll: return "Select all";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

}  // namespace host
