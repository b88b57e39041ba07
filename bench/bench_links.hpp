/*
 * Generates synthetic proxy share links as text, one for each call to share_link(). Each call
 * draws the host, port, label and link kind from the caller's Rng and advances its state, so the
 * same links come back only for the same starting state, call order and index values. The label is
 * percent-encoded and becomes the link's fragment.
 */
#pragma once
// Share links of every kind the subscription reader knows, drawn from a fixed seed, so the
// benchmarks read bodies of a realistic mix.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tuq::bench_links {

struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t next(uint32_t bound) {
    // A linear congruential step that wraps modulo 2^64. The result uses the top 31 bits because
    // the low bits of such a generator repeat quickly. The bound must not be 0.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  }
};

inline std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes of UTF-8 text above 127 would otherwise turn negative and
  // index outside the hex table. A space (0x20) becomes %20.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string remarks(Rng& rng, int i) {
  static const char* flags[] = {"🇩🇪", "🇳🇱", "🇫🇮", "🇺🇸", "🇯🇵", "🇷🇺", "🇰🇿", "🇹🇷", "🎮", "⚡️", ""};
  static const char* names[] = {"Германия", "Нидерланды", "Финляндия", "США", "Япония", "Москва | Моб. интернет",
                                "Казахстан", "Турция", "Для игр", "Авто", "Germany", "Amsterdam LTE", "Helsinki"};
  std::string out = flags[rng.next(sizeof flags / sizeof *flags)];
  // One flag entry is empty; skipping the separator then avoids a leading space, as in "Helsinki
  // 7".
  if (!out.empty()) out += ' ';
  out += names[rng.next(sizeof names / sizeof *names)];
  out += ' ';
  out += std::to_string(i);
  return out;
}

inline std::string share_link(Rng& rng, int i) {
  const std::string n = std::to_string(i);
  const std::string host = "node" + n + (rng.next(2) ? ".example.net" : ".пример.рф");
  const std::string port = std::to_string(443 + rng.next(2000));
  const std::string fragment = percent_encode(remarks(rng, i));
  // Adding the index to a 12-digit number keeps the last UUID group at 12 digits.
  const std::string uuid = "6f1c2a3e-1b2c-4d5e-8f90-" + std::to_string(100000000000 + i);
  std::string out;
  // Copies the pieces at once, so views of temporary strings passed in a call stay valid long
  // enough.
  auto add = [&out](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) out.append(p);
  };
  // Yields 0 to 8, so the default branch handles 8 alone.
  switch (rng.next(9)) {
    case 0:
      add({"vless://", uuid, "@", host, ":", port,
           "?type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=Zm9vYmFyYmF6cXV4&sid=ab12cd&flow=xtls-rprx-vision"});
      break;
    case 1:
      add({"vless://", uuid, "@", host, ":", port, "?type=ws&path=%2Fws%3Fed%3D2048&host=", host,
           "&security=tls&sni=", host, "&alpn=h2%2Chttp%2F1.1"});
      break;
    case 2:
      add({"vless://", uuid, "@", host, ":", port,
           "?type=grpc&serviceName=gun&authority=a.example&security=reality&sni=www.example.com&pbk=Zm9v"});
      break;
    case 3:
      add({"vless://", uuid, "@", host, ":", port, "?type=xhttp&mode=packet-up&path=%2Fx&security=tls&sni=", host,
           "&fm=%7B%22tcp%22%3A%5B%5D%7D"});
      break;
    case 4:
      add({"trojan://secret", n, "@", host, ":", port, "?security=tls&sni=", host});
      break;
    case 5:
      add({"trojan://secret@", host, ":", port, "?type=httpupgrade&path=%2Fup&host=", host, "&security=tls&fp=firefox"});
      break;
    case 6:
      add({"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNzd29yZA@", host, ":", port});
      break;
    case 7:
      add({"hy2://auth", n, "@", host, ":", port, "?sni=", host, "&obfs=salamander&obfs-password=pw&pinSHA256=AB%3ACD"});
      break;
    default:
      // The remainder has at most four digits and fits one IPv6 group: index 12345 gives 2346.
      add({"hysteria2://auth@[2001:db8::", std::to_string(i % 9999), "]:", port, "?sni=hy.example.com"});
      break;
  }
  add({"#", fragment});
  return out;
}

}  // namespace tuq::bench_links
