// The texts a receipt of an execution can carry as its message, shared with the page, which
// writes each of them in its own languages: the completed runs and the fixed reasons a run stopped
// after its first child. Written from the core's own constants; "{symbol}" stands for a symbol.
#pragma once

#include <string>

namespace receipt_texts {

// The whole list, exactly as committed in frontend/src/i18n/receipt_texts.json: its JSON text,
// indented by two, with a final newline.
std::string text();

}  // namespace receipt_texts
