// The window's context menu: editing actions in editable places, nothing
// elsewhere, never a browser's page actions.
#include "host/context_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using host::MenuPlace;

namespace {

// "Cut" for an enabled entry, "-Cut" for a disabled one.
std::vector<std::string> shown(const MenuPlace& place) {
    std::vector<std::string> out;
    for (const auto& e : host::context_menu_entries(place))
        out.push_back((e.enabled ? "" : "-") + std::string(host::action_label(e.action)));
    return out;
}

TEST(ContextMenu, OffersEditingActionsOnlyWhereTextCanBeEdited) {
    const std::vector<std::pair<MenuPlace, std::vector<std::string>>> cases = {
        // Page text, an image, a link, a button: no menu, even with text selected.
        {MenuPlace{}, {}},
        {MenuPlace{false, true, true, true, true}, {}},
        // An empty field with nothing to paste: the entries show, disabled.
        {MenuPlace{true, false, false, false, false}, {"-Cut", "-Copy", "-Paste", "-Select all"}},
        // A field with text and nothing selected, something on the clipboard.
        {MenuPlace{true, false, false, true, true}, {"-Cut", "-Copy", "Paste", "Select all"}},
        // Text selected in a field.
        {MenuPlace{true, true, true, true, true}, {"Cut", "Copy", "Paste", "Select all"}},
    };
    for (const auto& [place, expected] : cases)
        EXPECT_EQ(shown(place), expected) << "editable " << place.editable << " cut " << place.can_cut << " copy "
                                          << place.can_copy << " paste " << place.can_paste << " all "
                                          << place.can_select_all;
}

}  // namespace
