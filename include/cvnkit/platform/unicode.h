// UTF-8 <-> UTF-16 (the narrow strings of the libraries and the BSTRs of
// the component runtime). Ill-formed input never throws: each maximal
// ill-formed subsequence becomes one U+FFFD, as Unicode recommends
// (overlong forms, encoded surrogates and code points above U+10FFFF are
// ill-formed in UTF-8; an unpaired surrogate is ill-formed in UTF-16).
#pragma once

#include <string>
#include <string_view>

namespace cvn::platform {

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace cvn::platform
