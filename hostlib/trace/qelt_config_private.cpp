// Reader of the trace client configuration file used when the
// configuration library is not in the build: "name = value" items
// before the first section header, '#' and ';' comments, '\\' continuation
// lines and $NAME, $(NAME), ${NAME} expansion.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qelt_config.h"
#include "qelt_config_items.h"

namespace {

// The file's text, or false when it cannot be read.
bool ReadWholeFile(const char *path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  *text = buf.str();
  return true;
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Expands $NAME, $(NAME) and ${NAME} from the environment; an unset
// variable expands to nothing.
std::string ExpandEnvironment(const std::string &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '$' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    size_t start = i + 1, end;
    char close = 0;
    if (v[start] == '(') close = ')';
    if (v[start] == '{') close = '}';
    std::string name;
    if (close) {
      end = v.find(close, start + 1);
      if (end == std::string::npos) {
        out += v[i];
        continue;
      }
      name = v.substr(start + 1, end - start - 1);
      i = end;
    } else {
      end = start;
      while (end < v.size() && (isalnum(static_cast<unsigned char>(v[end])) || v[end] == '_'))
        ++end;
      if (end == start) {
        out += v[i];
        continue;
      }
      name = v.substr(start, end - start);
      i = end - 1;
    }
    if (const char *val = getenv(name.c_str())) out += val;
  }
  return out;
}

struct Item {
  std::string name, value;
};

// The items of the top level, before the first section header, in order.
// Comment lines begin with '#' or ';'; a line ending in '\' continues on
// the next. False when a line is neither an item, a comment nor a header.
bool ParseTopLevel(const std::string &text, std::vector<Item> *items) {
  std::istringstream in(text);
  std::string raw, line;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!raw.empty() && raw.back() == '\\') {
      raw.pop_back();
      line += raw;
      continue;
    }
    line += raw;
    std::string t = Trim(line);
    line.clear();
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') return true;  // sections hold nothing of ours
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    std::string name = Trim(t.substr(0, eq));
    if (name.empty()) return false;
    std::string value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    items->push_back({name, value});
  }
  return true;
}

}  // namespace

bool QeltReadConfigItems(const char *path, std::vector<QeltConfigItem> *items) {
  std::string text;
  if (!path || !ReadWholeFile(path, &text)) return false;
  std::vector<Item> parsed;
  if (!ParseTopLevel(text, &parsed)) return false;
  for (const Item &item : parsed) {
    std::string name = item.name;
    str2upper(&name[0]);
    items->push_back({name, ExpandEnvironment(item.value)});
  }
  return true;
}
