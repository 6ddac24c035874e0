#include "os/charset.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>

namespace quarn::os {

std::optional<std::string> detect_charset(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                          &uchardet_delete);
  if (!detector) return std::nullopt;
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  uchardet_data_end(detector.get());
  const char* charset = uchardet_get_charset(detector.get());
  if (charset == nullptr || *charset == '\0') return std::nullopt;
  return std::string(charset);
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, &iconv_close);

  std::string out(bytes.size() * 2 + 16, '\0');
  // iconv's interface takes a non-const input pointer but does not write through it.
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  constexpr std::size_t failed = static_cast<std::size_t>(-1);
  // Converts the input, then (with no input) flushes the shift state of stateful encodings.
  for (bool flushing = false;;) {
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                              : iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    used = static_cast<std::size_t>(out_ptr - out.data());
    if (rc == failed) {
      if (errno != E2BIG) return std::nullopt;  // EILSEQ: invalid sequence; EINVAL: input ends inside one
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing) break;
    if (in_left == 0) flushing = true;
  }
  out.resize(used);
  return out;
}

}  // namespace quarn::os
