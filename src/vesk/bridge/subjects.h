// The names the bridge uses on the server, one set per user account:
//   stream VESK             every message and receipt, on file storage
//     vesk.msg.<host>.<id>  a message for the listener id on the machine host
//     vesk.rcpt.<host>      a receipt for a message sent from host
//   consumers msg-<host>, rcpt-<host>   the durable consumers of a machine's bridge
//   bucket vesk_presence    key <host>: that machine's live listeners
// Host names and ids become one subject token each (subject_token), so that
// a dot, a space or a wildcard in an id cannot reach another subject.
//
// Pure.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::bridge {

inline constexpr const char* kStreamName = "VESK";
inline constexpr const char* kMessageSubjects = "vesk.msg.>";
inline constexpr const char* kReceiptSubjects = "vesk.rcpt.>";
inline constexpr const char* kPresenceBucket = "vesk_presence";

// Letters, digits and '-' as they are; every other byte as '_' and two
// lowercase hex digits ("a.b" is "a_2eb"). Never empty: "" is "_".
std::string subject_token(std::string_view text);

std::string message_subject(std::string_view host, std::string_view id);
// Every message subject of one machine.
std::string machine_message_filter(std::string_view host);
std::string receipt_subject(std::string_view host);
std::string message_consumer(std::string_view host);
std::string receipt_consumer(std::string_view host);
// The presence bucket's key of one machine.
std::string presence_key(std::string_view host);

}  // namespace tandrel::bridge
