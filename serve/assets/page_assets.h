#pragma once
// The page, its script and its style sheet, built into the program (serve/assets/*.html, .js,
// .css), so that the monitor serves everything itself and nothing comes from the internet.

namespace korvo::serve {

extern const char kIndexHtml[];
extern const char kAppJs[];
extern const char kStyleCss[];

}  // namespace korvo::serve
