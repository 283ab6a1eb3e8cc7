#include "vesk/bridge/subjects.h"

namespace tandrel::bridge {

std::string subject_token(std::string_view text) {
  if (text.empty()) return "_";
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(text.size());
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) {
      token += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    token += '_';
    token += kHex[byte >> 4];
    token += kHex[byte & 0xf];
  }
  return token;
}

std::string message_subject(std::string_view host, std::string_view id) {
  return "vesk.msg." + subject_token(host) + "." + subject_token(id);
}

std::string machine_message_filter(std::string_view host) { return "vesk.msg." + subject_token(host) + ".*"; }

std::string receipt_subject(std::string_view host) { return "vesk.rcpt." + subject_token(host); }

std::string message_consumer(std::string_view host) { return "msg-" + subject_token(host); }

std::string receipt_consumer(std::string_view host) { return "rcpt-" + subject_token(host); }

std::string presence_key(std::string_view host) { return subject_token(host); }

}  // namespace tandrel::bridge
