#pragma once
// Modal message boxes for the launcher's few questions to the user. The
// launcher has no window of its own, so these boxes have no owner and stay
// on top.
#include <string>

namespace orv::platform {

// A question with Yes and No buttons. True only when the user answers Yes;
// a box that cannot be shown counts as No.
bool askYesNo(const std::string& caption, const std::string& text);

// A notice with an OK button; returns when it is dismissed (or at once when
// it cannot be shown).
void showNotice(const std::string& caption, const std::string& text);

}  // namespace orv::platform
