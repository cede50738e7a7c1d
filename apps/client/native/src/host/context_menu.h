// What a right-click (or the menu key) in the window offers: the editing
// actions where text can be edited, and nothing anywhere else. The window is
// the application, not a browser page: none of a browser's page actions
// (back, forward, reload, save page, view source) belongs in it.
#pragma once

#include <vector>

namespace host {

// What the web view reports about the place under the pointer.
struct MenuPlace {
    bool editable = false;  // a text field, a text area or editable content
    bool can_cut = false;   // the edit flags of that place
    bool can_copy = false;
    bool can_paste = false;
    bool can_select_all = false;
};

enum class EditAction { Cut, Copy, Paste, SelectAll };

struct MenuEntry {
    EditAction action;
    bool enabled;
};

// The entries of the menu, in order; empty means no menu at all.
std::vector<MenuEntry> context_menu_entries(const MenuPlace& place);

const char* action_label(EditAction action);

}  // namespace host
