// Reading the router's XML (descriptions and SOAP answers) by element names without their
// namespace prefixes, as routers differ in how they write them.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace tavlin::router::xml {

inline std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element called `name`; an empty node when there is none.
inline pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

// An element's character data, untrimmed.
inline std::string text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Parses `bytes` with no DOCTYPE and no entities beyond the predefined ones.
inline bool load(pugi::xml_document& document, std::string_view bytes) {
  return static_cast<bool>(document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8));
}

}  // namespace tavlin::router::xml
