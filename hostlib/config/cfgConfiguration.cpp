/* The configuration tree: parsing, paths, reads and writes, storing back,
 * deleting and renaming, comments and reports. */
#include "cfgConfiguration.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

// Keeps a configuration text as two linked structures: a list of lines in file order, and a tree
// of sections and items pointing into that list. load fills both; path() moves m_current through
// the tree, and reads and writes start from there, a path changer restoring the former place. A
// write changes the item's line or inserts one and marks the section and its ancestors dirty.
// store walks the list and writes untouched lines from their raw text, changed ones from their new
// text. The configuration frees the lines; sections free their items and subsections.
#define CFG_DEAD(op)                                     \
  "\t\tcfgConfiguration." op "=>\n\t\tImplementation of " \
  "cfgConfiguration is invalid or has been dead for a while.\n"

namespace {

const unsigned long npos = cfgString::npos;

/* Blanks of item lines, and the characters that end an item name. */
const char kBlanks[] = " \t\r\n\f";
const char kLeadingWhite[] = " \t\n\v\f\r";

// strchr also matches the terminating zero of its string, so a NUL character has to be ruled out
// first or it would count as a blank.
bool isBlank(char c) { return c && strchr(kBlanks, c) != nullptr; }
bool isNameEnd(char c) { return c == '=' || c == ':' || isBlank(c); }
bool isWhite(char c) { return c && strchr(kLeadingWhite, c) != nullptr; }

/* With escaping on, every backslash is dropped and the character after it
 * taken as it is. */
cfgString FilterInItemName(const cfgString& text, bool escape) {
  if (!escape || text.find('\\') == npos) return text;
  cfgString out;
  for (unsigned long i = 0; i < text.length(); ++i) {
    // The character after a backslash is taken literally, so "a\=b" becomes "a=b" and "\n" becomes
    // a plain n. That differs from values, where FilterInValue turns "\n" into a line feed.
    if (text[i] == '\\') {
      if (++i >= text.length()) break;
    }
    out.append(text[i]);
  }
  return out;
}

/* Quote removal (a value wholly in double quotes holding no other one) and,
 * with escaping on, backslash escapes. */
cfgString FilterInValue(const cfgString& text, bool escape, bool quotes) {
  cfgString v = text;
  unsigned long len = v.length();
  // The search from index 1 must find its first quote at the very end. So "a b" in quotes loses
  // them, while "a" "b" keeps all four, because the quote after a comes first. The length test
  // keeps a lone quote character from matching itself as both ends.
  if (quotes && len >= 2 && v[0] == '"' && v[len - 1] == '"' &&
      v.find('"', 1) == len - 1) {
    v = v.substr(1, len - 2);
  }
  if (!escape || v.find('\\') == npos) return v;
  cfgString out;
  for (unsigned long i = 0; i < v.length(); ++i) {
    char c = v[i];
    if (c != '\\') {
      out.append(c);
      continue;
    }
    if (++i >= v.length()) break; /* a backslash ending the text is dropped */
    switch (v[i]) {
      case '"': out.append('"'); break;
      case '\\': out.append('\\'); break;
      case 'n': out.append('\n'); break;
      case 'r': out.append('\r'); break;
      case 't': out.append('\t'); break;
      default: break; /* dropped with the character after it */
    }
  }
  return out;
}

cfgString FilterOutItemName(const cfgString& name, bool escape) {
  if (!escape) return name;
  static const char kPlain[] = "@_/-!.*%";
  cfgString out;
  for (unsigned long i = 0; i < name.length(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The cast to unsigned char above keeps isalnum within its allowed range. Bytes from 128 up
    // pass unescaped, which leaves multi-byte characters in one piece.
    bool plain = isalnum(c) || (c && memchr(kPlain, c, sizeof kPlain - 1)) || c >= 128;
    if (!plain) out.append('\\');
    out.append(static_cast<char>(c));
  }
  return out;
}

// Turns a value into the text that stands after the separator. The escapes written here are the
// ones FilterInValue decodes, so both switches have to change together.
cfgString FilterOutValue(const cfgString& value, bool escape) {
  if (value.empty()) return value;
  cfgString body;
  if (escape) {
    for (unsigned long i = 0; i < value.length(); ++i) {
      char c = value[i];
      switch (c) {
        case '\t': body.append("\\t"); break;
        case '\n': body.append("\\n"); break;
        case '\r': body.append("\\r"); break;
        case '"': body.append("\\\""); break;
        case '\\': body.append("\\\\"); break;
        default: body.append(c); break;
      }
    }
  } else {
    body = value;
  }
  // The parser skips blanks after the separator, so a value that starts with white space is put in
  // quotes to keep it. The test looks at the value and not at body, where escaping may already
  // have turned a leading tab into a backslash and a t.
  if (isspace(static_cast<unsigned char>(value[0]))) {
    cfgString quoted("\"");
    quoted.append(body);
    quoted.append('"');
    return quoted;
  }
  return body;
}

// Lets a missing line be printed through %s as an empty string.
const char* textOf(const cfgLineList* l) { return l ? l->text.c_str() : ""; }

}  // namespace

/* ================= lines ================= */

cfgLineList::cfgLineList(const cfgString& t)
    : text(t),
      next(nullptr),
      prev(nullptr),
      commentsFirst(true),
      item(nullptr),
      lineOf(nullptr),
      headerOf(nullptr),
      repeat(false),
      pristine(false),
      rawType(typeNone),
      eolType(-1),
      openMark(false) {}

namespace {
// Gives a line new text and gives up the text as read. store writes raw for as long as pristine is
// set, so setting text alone would not reach the stored file. The line end type is kept, and the
// changed line is written with it.
void makeChanged(cfgLineList* l, const cfgString& text) {
  l->text = text;
  if (l->pristine) {
    l->pristine = false;
    l->raw = cfgString();
    l->rawMore.clear();
    l->rawMoreTypes.clear();
  }
}
}  // namespace

/* ================= ordered item and section lists ================= */

int CompareItems(const void* a, const void* b) {
  // The arguments are the elements themselves, not pointers to them as qsort would pass.
  // findByName searches with the same cfg_strcmpi order, so both must change together.
  return cfg_strcmpi(static_cast<const cfgItem*>(a)->name().c_str(),
                     static_cast<const cfgItem*>(b)->name().c_str());
}

int CompareSections(const void* a, const void* b) {
  return cfg_strcmpi(static_cast<const cfgSection*>(a)->name().c_str(),
                     static_cast<const cfgSection*>(b)->name().c_str());
}

namespace {
// Halving search over [lo, hi), which depends on the array being sorted by name. Looking for d
// among a, c, e: mid is 1 (c), so lo becomes 2; mid is 2 (e), so hi becomes 2; the range is empty
// and the result is null. A name must therefore not change while its element is in the array;
// rename() takes the section out first.
template <typename T>
T* findByName(const ArrayOfVoidPointers& array, const cfgString& name) {
  unsigned long lo = 0, hi = array.count();
  while (lo < hi) {
    unsigned long mid = lo + (hi - lo) / 2;
    T* e = static_cast<T*>(array.item(mid));
    int r = cfg_strcmpi(name.c_str(), e->name().c_str());
    if (r == 0) return e;
    if (r < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// Looks the element up by the ordering and, if that fails, once more without it. index reports a
// miss as -1 in an unsigned type, hence the casts. The pointer alone leaves the array; deleting
// the object remains the caller's job, and must come afterwards because the comparison reads its
// name.
void removeElement(ArrayOfVoidPointers& array, void* e, cfgPointerCompare cmp) {
  unsigned long i = array.index(e, cmp);
  if (static_cast<int>(i) == -1) i = array.index(e, false);
  if (static_cast<int>(i) != -1) array.removeAt(i, 1);
}
}  // namespace

unsigned long cfgItems::add(cfgItem* item) { return m_array.add(item, CompareItems); }
unsigned long cfgItems::index(cfgItem* item) const { return m_array.index(item, CompareItems); }
void cfgItems::remove(cfgItem* item) { removeElement(m_array, item, CompareItems); }
cfgItem* cfgItems::find(const cfgString& name) const { return findByName<cfgItem>(m_array, name); }

unsigned long cfgSections::add(cfgSection* s) { return m_array.add(s, CompareSections); }
unsigned long cfgSections::index(cfgSection* s) const { return m_array.index(s, CompareSections); }
void cfgSections::remove(cfgSection* s) { removeElement(m_array, s, CompareSections); }
cfgSection* cfgSections::find(const cfgString& name) const {
  return findByName<cfgSection>(m_array, name);
}

/* ================= items ================= */

cfgItem::cfgItem(cfgSection* section, const cfgString& name, int lineNumber)
    : m_name(name),
      m_separator(section->cfg()->m_separator),
      m_section(section),
      m_escape(section->cfg()->m_escape),
      m_lineNumber(lineNumber),
      m_line(nullptr),
      m_hasValue(false),
      m_dirty(false) {}

// The line belongs to the configuration's list, so nothing is freed here. Code that deletes an
// item has to remove its lines first, as removeItemLines does.
cfgItem::~cfgItem() {}

/* An item line: two spaces, the name, the separator and the value. */
cfgString cfgItem::lineText() const {
  cfgString t("  ");
  t.append(FilterOutItemName(m_name, m_escape));
  t.append(m_separator);
  t.append(FilterOutValue(m_value, m_escape));
  return t;
}

// The parser uses this in place of value(), which would mark the tree dirty and discard the raw
// text. The line must already be attached, or its text is not brought up to date.
void cfgItem::setParsedValue(const cfgString& v) {
  m_value = v;
  m_hasValue = true;
  if (m_line) m_line->text = lineText(); /* the text as read stays for storing */
}

// Removes the lines of the second and later occurrences of this item. LineListRemove frees them,
// so the pointers in m_repeats are dead after the loop and the array has to be cleared.
void cfgItem::dropRepeats() {
  cfgConfiguration* cfg = m_section->cfg();
  for (unsigned long i = 0; i < m_repeats.count(); ++i)
    cfg->LineListRemove(static_cast<cfgLineList*>(m_repeats.item(i)));
  m_repeats.clear();
}

void cfgItem::value(const cfgString& v, bool markDirty) {
  // Writing the value an item already has changes nothing, so the raw line stays and the tree does
  // not become dirty. m_hasValue lets the first value through even when it is empty and so equal
  // to the fresh m_value.
  if (m_hasValue && m_value == v) return;
  m_value = v;
  m_hasValue = true;
  cfgString text = lineText();
  if (m_line) {
    makeChanged(m_line, text);
    dropRepeats(); /* all values now stand on the first line */
  } else {
    // A new item goes after the section's last item line, or after its header, which lastItemLine
    // creates if there is none. For a root without any line the result is null, and LineListInsert
    // then puts the item at the front, ahead of the headers.
    cfgLineList* after = m_section->lastItemLine();
    line(m_section->cfg()->LineListInsert(text, after));
    // Has to follow line(): a section without a line of its own takes over this item's line in
    // lastItem(), and would find none if the order were reversed.
    m_section->lastItem(this);
  }
  if (markDirty) dirty(true);
}

// Setting the flag passes it up through the section to the root; clearing it affects this item
// alone.
void cfgItem::dirty(bool flag) {
  m_dirty = flag;
  if (flag) m_section->dirty(true);
}

// Links both ways. The item pointer in the line is what deleteItem follows when it searches
// backwards for the previous item.
void cfgItem::line(cfgLineList* l) {
  m_line = l;
  if (l) l->item = this;
}

/* ================= sections ================= */

cfgSection::cfgSection(cfgConfiguration* cfg, cfgSection* parent, const cfgString& name)
    : m_cfg(cfg),
      m_parent(parent),
      m_name(name),
      m_dirty(false),
      m_line(nullptr),
      m_lastItem(nullptr),
      m_lastSection(nullptr) {}

/* Deep trees are freed without recursion: every descendant is detached
 * from its children before it is destroyed. */
cfgSection::~cfgSection() {
  for (unsigned long i = 0; i < m_items.count(); ++i) delete m_items[i];
  std::vector<cfgSection*> stack;
  for (unsigned long i = 0; i < m_sections.count(); ++i) stack.push_back(m_sections[i]);
  m_sections.clear();
  while (!stack.empty()) {
    cfgSection* s = stack.back();
    stack.pop_back();
    for (unsigned long i = 0; i < s->m_sections.count(); ++i) stack.push_back(s->m_sections[i]);
    s->m_sections.clear();
    delete s;
  }
}

// Adds an item with no value and no line. It does not look for an existing item of that name, so
// callers must have tried findItem first. A line number of -1 marks an item that did not come from
// a parsed text.
cfgItem* cfgSection::addItem(const cfgString& name, int lineNumber) {
  cfgItem* item = new cfgItem(this, name, lineNumber);
  m_items.add(item);
  return item;
}

// Adds a node to the tree and nothing else: no header line and no dirty flag. Moving to a path
// that does not exist yet therefore leaves the stored text as it was; the header appears when
// sectionLine() is called.
cfgSection* cfgSection::addSubsection(const cfgString& name) {
  cfgSection* s = new cfgSection(m_cfg, this, name);
  m_sections.add(s);
  return s;
}

cfgString cfgSection::fullname() const {
  std::vector<const cfgSection*> chain;
  // The loop ends at the section without a parent, so the root adds nothing. Section b below a
  // gives "/a/b", and the root itself gives an empty string.
  for (const cfgSection* s = this; s->m_parent; s = s->m_parent) chain.push_back(s);
  cfgString n;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    n.append('/');
    n.append((*it)->m_name);
  }
  return n;
}

// Marks this section and the ones above it, because isDirty() and store() look at the root's flag
// alone. Clearing does not reach beyond this section.
void cfgSection::dirty(bool flag) {
  m_dirty = flag;
  /* ancestors of a dirty section are dirty already: stop at the first */
  if (flag)
    for (cfgSection* s = m_parent; s && !s->m_dirty; s = s->m_parent) s->m_dirty = true;
}

// Makes l the line that stands for this section. It is normally called once; a second header of
// the same name in the input makes the newer line current after a warning. The older one is
// remembered if it was a header, but not if it was an item line or a comment.
void cfgSection::line(cfgLineList* l) {
  if (m_line) {
    m_cfg->warning(-1, "Previous line '%s' is being reset with '%s'. This function is being called twice.",
                   textOf(m_line), textOf(l));
    if (m_line != l) {
      /* an earlier header of this section stays in the file: remember it so
       * that renaming and deleting the section treat it too */
      if (m_line->headerOf == this) m_oldHeaders.add(m_line);
      m_line->lineOf = nullptr;
    }
  }
  m_line = l;
  if (l) l->lineOf = this;
}

void cfgSection::lastItem(cfgItem* item) {
  m_lastItem = item;
  // A section still without a line uses its item's line instead. This matters for the root, for
  // which no header is ever created. Such a line has no headerOf, which is how rename() tells it
  // from a real header.
  if (!m_line && item && item->line()) line(item->line());
}

void cfgSection::lastSection(cfgSection* section) { m_lastSection = section; }

// Returns the section's line, creating a header if there is none; for a root without a line the
// result is null. Writing /a/b/x = 1 into an empty tree asks for b's header, which asks a for its
// last line, which creates "[a]" first. Then follow "[a/b]" and the line for x.
cfgLineList* cfgSection::sectionLine() {
  bool tr = m_cfg->tracing();
  if (tr) m_cfg->trace("cfgSection.sectionLine()=>\n  sectionLine() for section '%s'", m_name.c_str());
  if (!m_line && m_parent) {
    if (tr) {
      m_cfg->trace("cfgSection.sectionLine()=>\n    Getting Line Item pointer");
      m_cfg->trace("cfgSection.sectionLine()=>\n    checking parent '%s'", m_parent->m_name.c_str());
    }
    // Asking the parent for its last line may create the parent's own header, so a parent's header
    // comes to stand before those of its subsections.
    cfgLineList* after = m_parent->lastSectionLine();
    cfgString text("[");
    text.append(FilterOutItemName(fullname().substr(1), m_cfg->m_escape));
    text.append(']');
    cfgLineList* l = m_cfg->LineListInsert(text, after);
    line(l);
    l->headerOf = this;
    // Must wait until the header is in place. With this section already registered as the parent's
    // last one, lastSectionLine() above would lead back into sectionLine() without end.
    m_parent->lastSection(this);
  }
  return m_line;
}

// Gives the line after which a new item of this section belongs. Without items that is the header,
// which is created on demand, so the call can change the line list.
cfgLineList* cfgSection::lastItemLine() {
  if (m_cfg->tracing())
    m_cfg->trace("cfgSection.lastItemLine()=>\n  lastItemLine() for section '%s'", m_name.c_str());
  if (m_lastItem && m_lastItem->line()) return m_lastItem->line();
  return sectionLine();
}

cfgLineList* cfgSection::lastSectionLine() {
  // Follows the chain of last sections down to its end, so a new section lands behind the whole
  // last subtree. If a's last section is a/b with a final item x, the header of a/c goes after the
  // line of x.
  cfgSection* s = this;
  while (s->m_lastSection) s = s->m_lastSection;
  return s->lastItemLine();
}

// Takes the item's lines out of the list but leaves the item in the tree. If one of them also
// stood for the section, LineListRemove clears the section's m_line as well.
void cfgSection::removeItemLines(cfgItem* item) {
  item->dropRepeats();
  if (item->m_line) {
    m_cfg->LineListRemove(item->m_line);
    item->m_line = nullptr;
  }
}

bool cfgSection::deleteItem(const cfgString& name) {
  cfgItem* item = findItem(name);
  // A missing item counts as deleted, so the result is true here too.
  if (!item) return true;
  if (m_lastItem == item) {
    cfgItem* previous = nullptr;
    // Runs before the item's line is freed, as the walk starts from it. It goes back to the
    // nearest first occurrence of another item of this section. Finding none leaves m_lastItem
    // null, and later items then go after the section's line, which is also where the walk stops.
    for (cfgLineList* p = item->line() ? item->line()->prev : nullptr; p && p != m_line; p = p->prev) {
      if (p->item && !p->repeat && p->item != item && p->item->section() == this) {
        previous = p->item;
        break;
      }
    }
    m_lastItem = previous;
  }
  removeItemLines(item);
  dirty(true);
  // The array finds the item by comparing names, so it has to be removed before the delete.
  m_items.remove(item);
  delete item;
  return true;
}

// Climbs from s to the root, so a section contains itself as well as everything below it. A null s
// gives false.
bool cfgSection::contains(const cfgSection* s) const {
  for (; s; s = s->m_parent)
    if (s == this) return true;
  return false;
}

// Removes the headers that were replaced when this section was named again in the input. The
// present header is not among them; deleteLeaf removes that one separately.
void cfgSection::removeOwnHeaders() {
  for (unsigned long i = 0; i < m_oldHeaders.count(); ++i) {
    cfgLineList* l = static_cast<cfgLineList*>(m_oldHeaders.item(i));
    m_cfg->LineListRemove(l);
  }
  m_oldHeaders.clear();
}

/* Deletes a subsection and everything below it: the sections below are
 * taken deepest first, without recursion. */
void cfgSection::deleteSubsection(cfgSection* sub) {
  // Moves the current section to sub's parent if it lies inside the part about to be freed. This
  // has to come before the first deletion, since it climbs through parent pointers.
  m_cfg->forgetSection(sub);
  if (sub->m_sections.count()) {
    std::vector<cfgSection*> order;
    std::vector<cfgSection*> stack(1, sub);
    while (!stack.empty()) {
      cfgSection* s = stack.back();
      stack.pop_back();
      order.push_back(s);
      for (unsigned long i = 0; i < s->m_sections.count(); ++i) stack.push_back(s->m_sections[i]);
    }
    // The stack lists each parent before its children, so going backwards deletes the children
    // first. For a with a/b and a/b/c the order is a, b, c; c and b are deleted here, and a
    // follows below. The parent used for each call is still alive because its turn comes later.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (*it != sub) (*it)->m_parent->deleteLeaf(*it);
  }
  deleteLeaf(sub);
}

/* Deletes a subsection that has no subsections of its own. */
void cfgSection::deleteLeaf(cfgSection* sub) {
  cfgConfiguration* cfg = m_cfg;
  bool tr = cfg->tracing();
  cfg->info("cfgConfiguration.deleteSubsection()=>\n  Deleting section '%s' from '%s'",
            sub->m_name.c_str(), m_name.c_str());
  if (tr && sub->m_line) {
    cfg->trace("cfgConfiguration.deleteSubsection()=>\n  (m_linep) = prev: 0x%p, this 0x%p, next 0x%p",
               static_cast<void*>(sub->m_line->prev), static_cast<void*>(sub->m_line),
               static_cast<void*>(sub->m_line->next));
    cfg->trace("cfgConfiguration.deleteSubsection()=>\n  text: '%s'", sub->m_line->text.c_str());
  }
  if (tr) cfg->trace("cfgConfiguration.deleteSubsection()=>\nRemoving %lu Entries", sub->m_items.count());
  // The items' lines go before the header is looked at. If an item line stood for the section, its
  // removal clears sub->m_line, and the branch without a header line is taken below.
  for (unsigned long i = 0; i < sub->m_items.count(); ++i) {
    cfgItem* item = sub->m_items[i];
    if (tr && item->m_line)
      cfg->trace("cfgConfiguration.deleteSubsection()=>\n  Removing from Section '%s' : '%s'",
                 sub->m_name.c_str(), item->m_line->text.c_str());
    sub->removeItemLines(item);
  }
  if (tr)
    cfg->trace("cfgConfiguration.deleteSubsection()=>\nRemoving %lu SubGroups", sub->m_sections.count());

  if (sub->m_line) {
    if (m_lastSection == sub) {
      if (tr) cfg->trace("cfgConfiguration.deleteSubsection()=>\n  ------- Removing last section -------");
      cfgSection* previous = nullptr;
      // Finds the section that becomes the last one, walking back from the header while it is
      // still in the list. Lines of deeper sections are passed over, as their parent is not this
      // one. If none is found, new subsections go after this section's own last line.
      for (cfgLineList* p = sub->m_line->prev; p && p != m_line; p = p->prev) {
        if (p->lineOf && p->lineOf != sub && p->lineOf->m_parent == this) {
          previous = p->lineOf;
          break;
        }
      }
      m_lastSection = previous;
      if (tr) {
        if (previous)
          cfg->trace("cfgConfiguration.deleteSubsection()=>\n  ------- Last Section set to '%s' -------",
                     previous->m_name.c_str());
        else
          cfg->trace("cfgConfiguration.deleteSubsection()=>\n  ------- No previous section found -------");
      }
    }
    if (tr)
      cfg->trace("cfgConfiguration.deleteSubsection()=>\n  Removing line entry for Section '%s' : '%s'",
                 sub->m_name.c_str(), sub->m_line->text.c_str());
    cfg->LineListRemove(sub->m_line);
  } else {
    if (m_lastSection == sub) m_lastSection = nullptr;
    if (tr)
      cfg->trace("cfgConfiguration.deleteSubsection()=>\n  No line entry for Section '%s'?",
                 sub->m_name.c_str());
  }
  /* earlier headers of a section named twice would bring it back */
  sub->removeOwnHeaders();
  dirty(true);
  // The lookup compares names, so sub has to be taken out of the array before it is deleted. Its
  // items are freed by its destructor, their lines having been removed above.
  m_sections.remove(sub);
  delete sub;
}

bool cfgSection::deleteSubsectionByName(const cfgString& name) {
  cfgSection* sub = findSubsection(name);
  // Unlike deleteItem, a missing name is reported as false.
  if (!sub) return false;
  deleteSubsection(sub);
  return true;
}

/* Rewrites this section's header lines, and those of every section below
 * it, with their present full names. */
void cfgSection::rewriteHeaders() {
  std::vector<cfgSection*> stack(1, this);
  while (!stack.empty()) {
    cfgSection* s = stack.back();
    stack.pop_back();
    for (unsigned long i = 0; i < s->m_sections.count(); ++i) stack.push_back(s->m_sections[i]);
    // A section's line may also be an item, a comment or a blank line. headerOf marks the real
    // headers, and no other line may be overwritten with a section name.
    bool ownHeader = s->m_line && s->m_line->headerOf == s;
    if (!ownHeader && s->m_oldHeaders.count() == 0) continue;
    cfgString text("[");
    text.append(s->fullname().substr(1));
    text.append(']');
    // Comparing first leaves a header that already reads correctly in its raw form. After renaming
    // a to z, "[a/b]" becomes "[z/b]", though b itself was not renamed.
    if (ownHeader && s->m_line->text != text) {
      makeChanged(s->m_line, text);
      s->m_dirty = true;
    }
    for (unsigned long i = 0; i < s->m_oldHeaders.count(); ++i) {
      cfgLineList* l = static_cast<cfgLineList*>(s->m_oldHeaders.item(i));
      if (l->text != text) makeChanged(l, text);
    }
  }
}

void cfgSection::rename(const cfgString& newName) {
  if (!m_parent) {
    m_cfg->error(-1, "The root section can't be renamed!");
    return;
  }
  // The parent's array is sorted by name, so the section leaves it under the old name and is added
  // again under the new one. Changing the name in place would break the order findByName relies
  // on.
  m_parent->m_sections.remove(this);
  m_name = newName;
  m_parent->m_sections.add(this);
  if (m_line && m_line->headerOf != this) {
    /* the section's line is one of its items: give it a header of its own */
    cfgLineList* l = m_cfg->LineListInsert(cfgString("[]"), m_parent->lastSectionLine());
    // The old line stays in the list as an ordinary line; just its tie to the section is cut. The
    // "[]" inserted above is a placeholder that rewriteHeaders() replaces, because it differs from
    // the full name.
    m_line->lineOf = nullptr;
    m_line = l;
    l->lineOf = this;
    l->headerOf = this;
  }
  cfgLineList* l = sectionLine();
  if (l) l->headerOf = this;
  rewriteHeaders();
  dirty(true);
}

/* ================= configuration ================= */

cfgConfiguration::cfgConfiguration(bool recordDefaults, int reportMask, cfg_callback callback,
                                   void* userContext, char separator, bool escape)
    : m_tag(CFG_MAGIC_ID),
      m_recordDefaults(recordDefaults),
      m_mask(reportMask),
      m_callback(callback),
      m_separatorChar(separator),
      m_escape(escape),
      m_expandVariables(true),
      m_head(nullptr),
      m_tail(nullptr),
      m_root(nullptr),
      m_current(nullptr),
      m_separator(1, separator) {
  m_context.user_data = userContext;
  m_context.reserved1 = nullptr;
  m_context.reserved2 = nullptr;
  // The value -1 stands for no particular line. Info and trace reports leave the field alone, so
  // it keeps the line of the last warning or error delivered.
  m_context.report_line = -1;
  m_context.report_text = nullptr;
  m_context.warning_count = 0;
  m_context.error_count = 0;
  // The root is the one section without a parent, and the tests of m_parent elsewhere rely on that
  // to recognise it.
  m_root = new cfgSection(this, nullptr, cfgString());
  m_current = m_root;
}

cfgConfiguration::~cfgConfiguration() {
  if (m_tag != CFG_MAGIC_ID) {
    fputs(CFG_DEAD("~()"), stderr);
    return;
  }
  // Cleared before anything is freed, so that the m_tag checks at the start of the public calls no
  // longer pass.
  m_tag = 0;
  // Sections and items hold pointers to lines but do not free them, so the whole line list is
  // freed separately below.
  delete m_root;
  for (cfgLineList* l = m_head; l;) {
    cfgLineList* next = l->next;
    delete l;
    l = next;
  }
  m_root = m_current = nullptr;
  m_head = m_tail = nullptr;
  /* the members are left empty, so that destroying a dead object again
   * frees nothing twice */
  m_currentPath = cfgString();
  m_separator = cfgString();
}

/* ---- reports ---- */

int cfgConfiguration::report(cfg_callback_reason reason, long line, bool setLine,
                             const char* format, va_list args) {
  // The reason values serve as bits of the mask. A report that is masked out, or has no callback
  // to go to, returns 0 and is not counted either, so the counters show delivered warnings and
  // errors only.
  if (!(m_mask & reason) || !m_callback) return 0;
  cfgString text = cfg_formatV(format, args);
  if (reason == cfg_reason_warning) ++m_context.warning_count;
  if (reason == cfg_reason_error) ++m_context.error_count;
  if (setLine) m_context.report_line = line;
  // The text is a local, so a callback that needs it later has to copy it. The pointer is reset
  // after the call so that it does not outlive the string.
  m_context.report_text = text.c_str();
  int r = m_callback(reason, &m_context);
  m_context.report_text = nullptr;
  return r;
}

int cfgConfiguration::warning(long line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = report(cfg_reason_warning, line, true, format, ap);
  va_end(ap);
  return r;
}

int cfgConfiguration::error(long line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = report(cfg_reason_error, line, true, format, ap);
  va_end(ap);
  return r;
}

int cfgConfiguration::info(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = report(cfg_reason_info, 0, false, format, ap);
  va_end(ap);
  return r;
}

int cfgConfiguration::trace(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = report(cfg_reason_trace, 0, false, format, ap);
  va_end(ap);
  return r;
}

/* ---- the line list ---- */

cfgLineList* cfgConfiguration::LineListAppend(cfgLineList* l) {
  // Asked once, so that without tracing the arguments of the trace calls are not even prepared.
  bool tr = tracing();
  if (tr) {
    trace("cfgConfiguration.LineListAppend()=>\n  ** Adding Line '%s'", l->text.c_str());
    trace("cfgConfiguration.LineListAppend()=>\n        head: %s", textOf(m_head));
    trace("cfgConfiguration.LineListAppend()=>\n        tail: %s", textOf(m_tail));
  }
  // The list takes over the line from here: it is freed by LineListRemove or by the destructor.
  l->next = nullptr;
  l->prev = m_tail;
  if (m_tail)
    m_tail->next = l;
  else
    m_head = l;
  m_tail = l;
  if (tr) {
    trace("cfgConfiguration.LineListAppend()=>\n        head: %s", textOf(m_head));
    trace("cfgConfiguration.LineListAppend()=>\n        tail: %s", textOf(m_tail));
  }
  return l;
}

cfgLineList* cfgConfiguration::LineListInsert(const cfgString& text, cfgLineList* after) {
  bool tr = tracing();
  if (tr) {
    trace("cfgConfiguration.LineListInsert()=>\n    ** Inserting Line '%s' after '%s'", text.c_str(),
          textOf(after));
    trace("cfgConfiguration.LineListInsert()=>\n        head: %s", textOf(m_head));
    trace("cfgConfiguration.LineListInsert()=>\n        tail: %s", textOf(m_tail));
  }
  cfgLineList* l = new cfgLineList(text);
  // In an empty list m_tail is null too, so this branch also sets the head. Because the tail is
  // dealt with here, the last branch can rely on after->next being there.
  if (!m_head || after == m_tail) {
    l->prev = m_tail;
    if (m_tail)
      m_tail->next = l;
    else
      m_head = l;
    m_tail = l;
  } else if (!after || after->text[0] == '#') {
    // With no line to follow, or with one whose text starts with '#', the new line becomes the
    // first of the file. A '#' line that is also the tail was handled above and is followed
    // normally.
    l->next = m_head;
    m_head->prev = l;
    m_head = l;
  } else {
    l->prev = after;
    l->next = after->next;
    after->next->prev = l;
    after->next = l;
  }
  if (tr) {
    trace("cfgConfiguration.LineListInsert()=>\n        head: %s", textOf(m_head));
    trace("cfgConfiguration.LineListInsert()=>\n        tail: %s", textOf(m_tail));
  }
  return l;
}

// Unlinks and frees a line; null is ignored. Of the pointers to it, only the section's m_line is
// cleared here. An item's line, m_repeats and m_oldHeaders must be put right by the caller.
void cfgConfiguration::LineListRemove(cfgLineList* l) {
  if (!l) return;
  bool tr = tracing();
  if (tr) {
    trace("cfgConfiguration.LineListRemove()=>\n    ** Removing Line '%s'", l->text.c_str());
    trace("cfgConfiguration.LineListRemove()=>\n        head: %s", textOf(m_head));
    trace("cfgConfiguration.LineListRemove()=>\n        tail: %s", textOf(m_tail));
  }
  if (l->prev)
    l->prev->next = l->next;
  else
    m_head = l->next;
  if (l->next)
    l->next->prev = l->prev;
  else
    m_tail = l->prev;
  /* a section whose line this was falls back to its header or the head */
  if (l->lineOf && l->lineOf->m_line == l) l->lineOf->m_line = nullptr;
  delete l;
  if (tr) {
    trace("cfgConfiguration.LineListRemove()=>\n        head: %s", textOf(m_head));
    trace("cfgConfiguration.LineListRemove()=>\n        tail: %s", textOf(m_tail));
  }
}

/* The current section must never be one that was deleted. */
void cfgConfiguration::forgetSection(cfgSection* s) {
  if (s->contains(m_current)) {
    m_current = s->m_parent ? s->m_parent : m_root;
    // Relative paths are built on m_currentPath, so it has to change together with m_current.
    m_currentPath = m_current->fullname();
  }
}

/* ---- parsing ---- */

int cfgConfiguration::load(cfgTextBuffer& buffer) {
  // next counts physical lines and i the lines after joining. Parsing starts in the current
  // section, so items ahead of the first header go there.
  unsigned long count = buffer.lineCount();
  unsigned long next = 0;
  long i = 0;
  // Set by parseHeader when a section is to be ignored, and cleared by the next header. Ignored
  // item lines are still in the line list, so they are stored again although the tree does not
  // know them.
  bool skip = false;
  while (next < count) {
    /* 1. the next physical line */
    const cfgString& first = buffer.line(next);
    long firstType = buffer.lineType(next);
    ++next;
    if (first.empty()) {
      if (buffer.eof()) {
        if (i == 0) warning(0, "The input stream seems to be empty.");
        /* the blank line stays in the file when it is stored back */
        cfgLineList* blank = new cfgLineList(first);
        blank->pristine = true;
        blank->raw = first;
        blank->rawType = firstType;
        blank->eolType = firstType;
        LineListAppend(blank);
        if (i == 0) m_current->line(blank);
        return 0;
      }
      if (buffer.fail()) return -1;
    }
    cfgLineList* l = new cfgLineList(first);
    l->pristine = true;
    l->raw = first;
    l->rawType = firstType;
    l->eolType = firstType;

    /* 2. continuation: an odd number of trailing backslashes joins the next
     * physical line, its leading blanks removed */
    if (cfg_continuation_line(first)) {
      cfgString text = first;
      // The test is repeated on the joined text, so any number of lines can follow one another.
      // "path=a \" and "   b" become "path=a " and then "path=a b". The physical lines are kept in
      // raw and rawMore, so an unchanged item is stored with its original line breaks.
      while (cfg_continuation_line(text)) {
        text.erase(text.length() - 1, 1);
        if (next >= count) {
          l->openMark = true; /* nothing to join: the mark is dropped */
          break;
        }
        const cfgString& more = buffer.line(next);
        long moreType = buffer.lineType(next);
        ++next;
        l->rawMore.add(more);
        l->rawMoreTypes.add(moreType);
        // The joined line ends the way its last physical line did, which is the line end used if
        // it is later rewritten as one line.
        l->eolType = moreType;
        unsigned long s = more.find_first_not_of(kBlanks);
        if (s != npos) text.append(more, s, npos);
      }
      l->text = text;
    }

    /* 3. into the line list; the buffer's first line is the current section's */
    LineListAppend(l);
    if (i == 0) m_current->line(l);
    // Counted up before parsing, so the numbers in reports and items start at 1. A continued line
    // counts once, however many physical lines it covers.
    ++i;

    /* 4. blank and comment lines */
    const cfgString& t = l->text;
    unsigned long start = t.find_first_not_of(kLeadingWhite);
    if (start == npos || t[start] == ';' || t[start] == '#') continue;

    /* 5.-7. header or item */
    if (t[start] == '[') {
      // A result other than 0 means the callback asked to stop. Lines read so far stay in the list
      // and the tree.
      if (parseHeader(l, start, i, skip) != 0) return -1;
    } else if (!skip) {
      parseItem(l, start, i);
    }
  }
  return 0;
}

int cfgConfiguration::parseHeader(cfgLineList* l, unsigned long start, long lineNo, bool& skip) {
  skip = false;
  const cfgString t = l->text;
  unsigned long len = t.length();
  unsigned long p = start + 1;
  bool closed = false;
  while (p < len) {
    // Skipping two characters keeps an escaped bracket from closing the header: in "[a\]b]" the
    // last bracket does. With a backslash at the very end p moves past len, which the test below
    // allows for.
    if (t[p] == '\\') {
      p += 2;
      continue;
    }
    if (t[p] == ']') {
      closed = true;
      break;
    }
    ++p;
  }
  if (!closed) {
    char at = p < len ? t[p] : '\0';
    // The callback's answer decides: anything but 0 ends the load. With 0 the line stays in the
    // list, the current section does not change, and the items that follow go to it.
    return error(lineNo, "unexpected character '%c' in input stream.", at) != 0 ? -1 : 0;
  }
  // The leading slash makes each header absolute: "[a/b]" means /a/b whatever section came before.
  // path() creates the sections that are missing and makes the last one current for the items that
  // follow.
  cfgString path("/");
  path.append(FilterInItemName(t.substr(start + 1, p - start - 1), m_escape));

  cfgSection* before = m_current;
  this->path(path);
  cfgSection* target = m_current;
  /* the buffer's first line went to the section current before it; a header
   * belongs to the section it names only */
  if (before != target && before->m_line == l) {
    before->m_line = nullptr;
    l->lineOf = nullptr;
  }

  // The prefix has 9 characters, so for "[routing.2]" atoi starts at the 2. The first such section
  // is still empty when its header is read and is filled normally. A later one finds it filled,
  // and its items are skipped up to the next header.
  if (cfg_strncmpi(path.c_str(), "/routing.", 9) == 0 && !target->empty()) {
    error(-1, "WARNING: Routing Rule %d Specified Multiple Times - Using First Entry - Ignoring Others",
          atoi(path.c_str() + 9));
    skip = true;
    return 0;
  }

  target->line(l);
  l->headerOf = target;

  unsigned long q = p + 1;
  while (q < len && (t[q] == ' ' || t[q] == '\t')) ++q;
  // A comment may follow the closing bracket without a report: "[a] ; note" is accepted quietly,
  // while "[a] note" gives a warning and is otherwise treated the same.
  if (q < len && t[q] != ';' && t[q] != '#') {
    cfgString rest = t.substr(q);
    warning(lineNo, "line %d: '%s' ignored after section header in input stream.",
            static_cast<int>(lineNo), rest.c_str());
  }
  return 0;
}

void cfgConfiguration::parseItem(cfgLineList* l, unsigned long start, long lineNo) {
  const cfgString t = l->text;
  unsigned long len = t.length();
  // A backslash takes the next character with it, so an escaped separator stays in the name. In
  // "a\=b=1" the scan goes from 0 to 1, 3 and 4 and stops at the second '='. The name is "a=b"
  // with escaping on, and the value is 1.
  unsigned long q = start;
  while (q < len && !isNameEnd(t[q])) q += (t[q] == '\\') ? 2 : 1;
  if (q > len) q = len;
  cfgString rawName = t.substr(start, q - start);

  unsigned long v = q;
  while (v < len && isBlank(t[v])) ++v;
  // At most one separator is consumed, and it may be missing: "port 80", "port=80" and "port : 80"
  // all give 80. In "a==b" the second '=' belongs to the value.
  if (v < len && (t[v] == '=' || t[v] == ':')) ++v;
  while (v < len && isBlank(t[v])) ++v;
  cfgString value = t.substr(v);

  cfgString name = FilterInItemName(rawName, m_escape);
  // Spaces at the end are cut before the quotes are removed, so spaces inside a quoted value
  // survive. A value made of spaces alone becomes empty.
  unsigned long keep = value.find_last_not_of(' ');
  if (keep == npos)
    value = cfgString();
  else if (keep + 1 < value.length())
    value.erase(keep + 1);
  // The item named debug keeps its quotes; other items lose a pair that encloses the whole value.
  value = FilterInValue(value, m_escape, cfg_strcmpi(name.c_str(), "debug") != 0);

  cfgSection* section = m_current;
  cfgItem* item = section->findItem(name);
  if (item) {
    /* a repeated item: its values are joined by line feeds on the line of
     * the first occurrence; this line is kept only to store it back as read */
    cfgString joined = item->value();
    // "a=1" followed by "a=2" gives the value "1", line feed, "2". A later write replaces all of
    // it and removes the repeated lines.
    joined.append('\n');
    joined.append(value);
    item->setParsedValue(joined);
    l->repeat = true;
    l->item = item;
    item->m_repeats.add(l);
    return;
  }
  item = section->addItem(name, static_cast<int>(lineNo));
  // The line has to be attached first: lastItem() may take it as the section's line, and
  // setParsedValue() rewrites its text.
  item->line(l);
  section->lastItem(item);
  // Items that follow a header make their section the parent's last one, so that a section added
  // later is placed behind it.
  if (section->m_parent) section->m_parent->lastSection(section);
  item->setParsedValue(value);
}

/* ---- paths ---- */

void cfgConfiguration::splitPath(const cfgString& text, cfgStringArray& components) {
  const char* s = text.c_str();
  unsigned long len = text.length();
  unsigned long b = 0;
  bool warned = false;
  // Takes one component per round. "/a/./b/../c" yields a, then b, which ".." removes again, then
  // c. A ".." with nothing left to remove is ignored, with one warning per path however many there
  // are.
  while (b <= len) {
    unsigned long e = b;
    while (e < len && s[e] != '/') ++e;
    unsigned long n = e - b;
    if (n == 0 || (n == 1 && s[b] == '.')) {
      /* empty components and "." are skipped */
    } else if (n == 2 && s[b] == '.' && s[b + 1] == '.') {
      if (components.count())
        components.remove(components.count() - 1, 1);
      else if (!warned) {
        warning(-1, "'%s' has extra '..', ignored.", text.c_str());
        warned = true;
      }
    } else {
      components.add(cfgString(s + b, n));
    }
    b = e + 1;
  }
}

void cfgConfiguration::rootPath() {
  m_current = m_root;
  m_currentPath = cfgString();
}

bool cfgConfiguration::path(const cfgString& p) {
  if (p.empty()) {
    rootPath();
    return true;
  }
  cfgString full;
  if (p[0] == '/') {
    full = p;
  } else {
    full = m_currentPath;
    full.append('/');
    full.append(p);
  }
  cfgStringArray components;
  splitPath(full, components);
  cfgSection* s = m_root;
  cfgString walked;
  for (unsigned long k = 0; k < components.count(); ++k) {
    const cfgString& c = components[k];
    cfgSection* sub = s->findSubsection(c);
    // Missing sections are created on the way, for lookups as well as for writes. They have no
    // line and are not dirty, so they do not show up in the stored text.
    if (!sub) sub = s->addSubsection(c);
    s = sub;
    walked.append('/');
    walked.append(c);
  }
  m_current = s;
  // The path is put together again from the components, so "." and ".." never reach m_currentPath
  // and later relative paths start from a plain one.
  m_currentPath = walked;
  return true;
}

cfgConfigurationPathChanger::cfgConfigurationPathChanger(cfgConfiguration& cfg, const cfgString& path)
    : m_cfg(cfg), m_restore(false) {
  // Splits at the last slash: "a/b/key" moves to a/b and leaves the name key. "a/b/" leaves an
  // empty name, which doWriteString takes as a request to create the section. Without a slash
  // nothing moves, and the destructor has nothing to restore.
  unsigned long slash = path.rfind('/');
  if (slash == cfgString::npos) {
    m_name = path;
    return;
  }
  m_name = path.substr(slash + 1);
  m_savedPath = cfg.path();
  m_restore = true;
  cfg.path(slash == 0 ? cfgString("/") : path.substr(0, slash));
}

cfgConfigurationPathChanger::~cfgConfigurationPathChanger() {
  if (m_restore) m_cfg.path(m_savedPath);
}

/* ---- reading ---- */

bool cfgConfiguration::doReadString(const cfgString& path, cfgString& value) {
  cfgConfigurationPathChanger changer(*this, path);
  // The changer must live to the end of the function: it holds the name, and its destructor moves
  // back to the former section.
  cfgItem* item = m_current->findItem(changer.name());
  if (!item) return false;
  value = item->value();
  return true;
}

// Hands out the value with variables expanded if that is switched on. If the item is missing,
// value is not touched.
bool cfgConfiguration::read(const cfgString& path, cfgString& value, bool lower) {
  if (m_tag != CFG_MAGIC_ID) throw CFG_DEAD("read('ipath', 'svalue')");
  cfgString v;
  if (!doReadString(path, v)) return false;
  v = expandEV(v);
  value = lower ? cfg_str2lower(v) : v;
  return true;
}

bool cfgConfiguration::read(const cfgString& path, cfgString& value, const cfgString& dflt,
                            bool lower) {
  if (m_tag != CFG_MAGIC_ID) throw CFG_DEAD("read('ipath', 'svalue', 'dsval')");
  cfgString v;
  bool found = doReadString(path, v);
  if (!found) {
    // The default is recorded as it was passed, before expansion, so the file keeps any variable
    // reference while the caller gets the expanded text. The result is false in this case even
    // though value has been set.
    if (m_recordDefaults) doWriteString(path, dflt);
    v = dflt;
  }
  v = expandEV(v);
  value = lower ? cfg_str2lower(v) : v;
  return found;
}

bool cfgConfiguration::read(const cfgString& path, cfgString& value, const char* dflt, bool lower) {
  return read(path, value, cfgString(dflt), lower);
}

// The narrower integer types share this conversion from decimal text. A missing item leaves value
// as the caller set it.
template <typename T>
bool cfgConfiguration::readSigned(const cfgString& path, T& value) {
  cfgString text;
  if (!read(path, text, false)) return false;
  value = static_cast<T>(cfg_str2long(text, 10));
  return true;
}

template <typename T>
bool cfgConfiguration::readUnsigned(const cfgString& path, T& value) {
  cfgString text;
  if (!read(path, text, false)) return false;
  value = static_cast<T>(cfg_str2ulong(text, 10));
  return true;
}

// The thrown object is a string literal, so a handler has to catch const char*. CFG_DEAD joins its
// text by literal concatenation, so op must be a literal too.
#define CFG_CHECK(op) \
  if (m_tag != CFG_MAGIC_ID) throw CFG_DEAD(op)

// A char is treated as a small number, not as a letter, matching the write for char: 'A' is stored
// as 65 and read back from that.
bool cfgConfiguration::read(const cfgString& path, char& value) {
  CFG_CHECK("read('ipath', 'lvalue')");
  return readSigned(path, value);
}
bool cfgConfiguration::read(const cfgString& path, unsigned char& value) {
  CFG_CHECK("read('ipath', 'lvalue')");
  return readUnsigned(path, value);
}
bool cfgConfiguration::read(const cfgString& path, int& value) {
  CFG_CHECK("read('ipath', 'lvalue')");
  return readSigned(path, value);
}
bool cfgConfiguration::read(const cfgString& path, unsigned& value) {
  CFG_CHECK("read('ipath', 'lvalue')");
  return readUnsigned(path, value);
}
bool cfgConfiguration::read(const cfgString& path, long& value) {
  CFG_CHECK("read('ipath', 'lvalue')");
  return readSigned(path, value);
}
bool cfgConfiguration::read(const cfgString& path, unsigned long& value) {
  CFG_CHECK("read('ipath', 'lvalue')");
  return readUnsigned(path, value);
}
bool cfgConfiguration::read(const cfgString& path, double& value) {
  CFG_CHECK("read('ipath', 'dvalue')");
  cfgString text;
  if (!read(path, text, false)) return false;
  value = cfg_str2double(text);
  return true;
}
bool cfgConfiguration::read(const cfgString& path, bool& value) {
  CFG_CHECK("read('ipath', 'bvalue')");
  cfgString text;
  if (!read(path, text, false)) return false;
  value = cfg_str2bool(text);
  return true;
}

// Defines the read with a default for one type. The overload of write chosen for T decides how the
// default is recorded. False tells the caller that value holds the default.
#define CFG_READ_WITH_DEFAULT(T, op)                                  \
  bool cfgConfiguration::read(const cfgString& path, T& value, T dflt) { \
    CFG_CHECK(op);                                                    \
    if (read(path, value)) return true;                               \
    if (m_recordDefaults) write(path, dflt);                          \
    value = dflt;                                                     \
    return false;                                                     \
  }

CFG_READ_WITH_DEFAULT(char, "read('ipath', 'lvalue', 'dlval')")
CFG_READ_WITH_DEFAULT(unsigned char, "read('ipath', 'lvalue', 'dlval')")
CFG_READ_WITH_DEFAULT(int, "read('ipath', 'lvalue', 'dlval')")
CFG_READ_WITH_DEFAULT(unsigned, "read('ipath', 'lvalue', 'dlval')")
CFG_READ_WITH_DEFAULT(long, "read('ipath', 'lvalue', 'dlval')")
CFG_READ_WITH_DEFAULT(unsigned long, "read('ipath', 'lvalue', 'dlval')")
CFG_READ_WITH_DEFAULT(double, "read('ipath', 'dvalue', 'ddval')")
CFG_READ_WITH_DEFAULT(bool, "read('ipath', 'bvalue', 'dbval')")

/* ---- writing ---- */

bool cfgConfiguration::doWriteString(const cfgString& path, const cfgString& value) {
  cfgConfigurationPathChanger changer(*this, path);
  const cfgString& name = changer.name();
  bool tr = tracing();
  if (tr)
    trace("cfgConfiguration.doWriteString()=>\n  Writing String '%s' = '%s' to Section '%s'",
          name.c_str(), value.c_str(), m_currentPath.c_str());
  // A path ending in a slash has no item name; it creates the section, with its header line, and
  // marks it dirty.
  if (name.empty()) {
    if (tr) trace("cfgConfiguration.doWriteString()=>\n  Creating section %s", m_current->name().c_str());
    m_current->dirty(true);
    m_current->sectionLine();
    return true;
  }
  // Refused before addItem, so no item without a value is left in the tree.
  if (name[0] == '!') {
    error(-1, "Configuration Item Name cannot start with '%c'.", '!');
    return false;
  }
  cfgItem* item = m_current->findItem(name);
  if (!item) {
    if (tr) trace("cfgConfiguration.doWriteString()=>\n  Adding Entry %s", name.c_str());
    item = m_current->addItem(name, -1);
  }
  if (tr) trace("cfgConfiguration.doWriteString()=>\n  Setting value %s", value.c_str());
  item->value(value, true);
  return true;
}

bool cfgConfiguration::write(const cfgString& path, const cfgString& value) {
  CFG_CHECK("write('ipath', 'svalue')");
  return doWriteString(path, value);
}
bool cfgConfiguration::write(const cfgString& path, const char* value) {
  CFG_CHECK("write('ipath', 'svalue')");
  return doWriteString(path, cfgString(value));
}
bool cfgConfiguration::write(const cfgString& path, char value) {
  CFG_CHECK("write('ipath', 'lvalue')");
  return doWriteString(path, cfg_format("%d", static_cast<int>(value)));
}
bool cfgConfiguration::write(const cfgString& path, unsigned char value) {
  CFG_CHECK("write('ipath', 'lvalue')");
  return doWriteString(path, cfg_format("%d", static_cast<int>(value)));
}
bool cfgConfiguration::write(const cfgString& path, int value) {
  CFG_CHECK("write('ipath', 'lvalue')");
  return doWriteString(path, cfg_format("%d", value));
}
bool cfgConfiguration::write(const cfgString& path, unsigned value) {
  CFG_CHECK("write('ipath', 'lvalue')");
  return doWriteString(path, cfg_format("%u", value));
}
bool cfgConfiguration::write(const cfgString& path, long value) {
  CFG_CHECK("write('ipath', 'lvalue')");
  return doWriteString(path, cfg_format("%ld", value));
}
bool cfgConfiguration::write(const cfgString& path, unsigned long value) {
  CFG_CHECK("write('ipath', 'lvalue')");
  return doWriteString(path, cfg_format("%lu", value));
}
// With %g six significant digits are stored, so 3.14159265 is written as 3.14159.
bool cfgConfiguration::write(const cfgString& path, double value) {
  CFG_CHECK("write('ipath', 'dvalue')");
  return doWriteString(path, cfg_format("%g", value));
}
bool cfgConfiguration::write(const cfgString& path, bool value) {
  CFG_CHECK("write('ipath', 'bvalue')");
  return doWriteString(path, cfgString(value ? "true" : "false"));
}

/* ---- flags ---- */

bool cfgConfiguration::evarsAreExpanded() const {
  CFG_CHECK("evarsAreExpanded()");
  return m_expandVariables;
}
void cfgConfiguration::evarsAreExpanded(bool flag) {
  CFG_CHECK("evarsAreExpanded('evFlag')");
  m_expandVariables = flag;
}
bool cfgConfiguration::defaultsAreRecorded() const {
  CFG_CHECK("defaultsAreExpanded()");
  return m_recordDefaults;
}
void cfgConfiguration::defaultsAreRecorded(bool flag) {
  CFG_CHECK("defaultsAreExpanded('rdFlag')");
  m_recordDefaults = flag;
}
cfgString cfgConfiguration::expandEV(const cfgString& text) const {
  CFG_CHECK("expandEV('ivalue')");
  return m_expandVariables ? cfg_transliterate(text) : text;
}
char cfgConfiguration::separator() const {
  CFG_CHECK("separator()");
  return m_separatorChar;
}
bool cfgConfiguration::escapeCC() const {
  CFG_CHECK("escapeCC()");
  return m_escape;
}

/* ---- enumeration and queries ---- */

namespace {
// index is the position of the next name and moves on with each success; at the end, or when
// negative, name and index stay as they are. The names come in sorted order, not in file order.
// Adding or deleting entries during a loop shifts the positions.
template <typename List>
bool nameAt(const List& list, cfgString& name, long& index) {
  if (index < 0 || static_cast<unsigned long>(index) >= list.count()) return false;
  name = list[static_cast<unsigned long>(index)]->name();
  ++index;
  return true;
}

// top's own items are counted, but top itself is not counted as a section. With sections a and b,
// and c below a, the section count is 2, or 3 when recursive. The explicit stack keeps deep trees
// from using up the call stack.
unsigned long countBelow(const cfgSection* top, bool items, bool recursive) {
  if (!recursive) return items ? top->items().count() : top->sections().count();
  unsigned long n = 0;
  std::vector<const cfgSection*> stack(1, top);
  while (!stack.empty()) {
    const cfgSection* s = stack.back();
    stack.pop_back();
    n += items ? s->items().count() : s->sections().count();
    for (unsigned long i = 0; i < s->sections().count(); ++i) stack.push_back(s->sections()[i]);
  }
  return n;
}
}  // namespace

bool cfgConfiguration::firstSection(cfgString& name, long& index) const {
  index = 0;
  return nameAt(m_current->sections(), name, index);
}
bool cfgConfiguration::nextSection(cfgString& name, long& index) const {
  return nameAt(m_current->sections(), name, index);
}
bool cfgConfiguration::firstItem(cfgString& name, long& index) const {
  index = 0;
  return nameAt(m_current->items(), name, index);
}
bool cfgConfiguration::nextItem(cfgString& name, long& index) const {
  return nameAt(m_current->items(), name, index);
}
unsigned long cfgConfiguration::itemCount(bool recursive) const {
  return countBelow(m_current, true, recursive);
}
unsigned long cfgConfiguration::sectionCount(bool recursive) const {
  return countBelow(m_current, false, recursive);
}

bool cfgConfiguration::hasSection(const cfgString& path) {
  cfgConfigurationPathChanger changer(*this, path);
  return m_current->findSubsection(changer.name()) != nullptr;
}

bool cfgConfiguration::hasItem(const cfgString& path) {
  cfgConfigurationPathChanger changer(*this, path);
  return m_current->findItem(changer.name()) != nullptr;
}

// The root's flag is enough, because dirty(true) on any section passes it up.
bool cfgConfiguration::isDirty() const { return m_root->dirty(); }

int cfgConfiguration::lineNumber(const cfgString& path) {
  cfgConfigurationPathChanger changer(*this, path);
  cfgItem* item = m_current->findItem(changer.name());
  // The result -1 stands for a missing item as well as for one that was written by the program and
  // not parsed.
  return item ? item->lineNumber() : -1;
}

/* ---- comments ---- */

void cfgConfiguration::comment(const cfgString& text, const cfgString& path, bool before) {
  cfgConfigurationPathChanger changer(*this, path);
  const cfgString& name = changer.name();
  cfgSection* section = m_current;
  if (section == m_root && name.empty() && !m_head) {
    // Comments hang on lines, so an empty configuration first gets one to carry them. Since its
    // text starts with '#', load skips it as a comment when it is read back.
    cfgLineList* l = LineListInsert(cfgString("#**#"), nullptr);
    m_root->line(l);
  }
  cfgLineList* target = section->sectionLine();
  if (!target && !name.empty()) {
    cfgSection* sub = section->findSubsection(name);
    if (!sub) sub = section->addSubsection(name);
    if (before) {
      target = sub->sectionLine();
      if (target) target->commentsFirst = true;
    } else {
      target = sub->lastSectionLine();
      if (target) target->commentsFirst = false;
    }
  }
  if (target) {
    // The text is stored without a comment mark; addComments puts "; " before it when the
    // configuration is stored.
    target->comments.add(text);
  } else if (m_head) {
    m_head->commentsFirst = before;
    m_head->comments.add(text);
  }
}

/* ---- storing and dumping ---- */

namespace {

/* Output of store: lines with their line ends. A line that had no line end
 * (the last line of a file without a final line feed) gets one when
 * anything follows it. */
struct StoreOutput {
  std::vector<std::pair<cfgString, long>> lines;
  long fileType;
  void add(const cfgString& text, long type) {
    if (!lines.empty() && lines.back().second == typeNone) lines.back().second = fileType;
    lines.emplace_back(text, type);
  }
};

void addComments(StoreOutput& out, const cfgLineList* l, long type) {
  for (unsigned long k = 0; k < l->comments.count(); ++k) {
    cfgString c("; ");
    c.append(l->comments[k]);
    out.add(c, type);
  }
}

}  // namespace

bool cfgConfiguration::store(cfgTextBuffer& buffer, bool force) {
  // Without force, an empty or unchanged configuration is not written, and false says so. Storing
  // does not clear the dirty flag, so a second call writes everything again.
  if ((!m_head || !m_root->dirty()) && !force) return false;
  if (buffer.bad()) {
    error(-1, "output stream is bad. configuration cannot be stored. Please check your access rights.");
    return false;
  }
  StoreOutput out;
  out.fileType = cfgTextBuffer::typeDefault;
  /* new lines take the line end most lines of the file have */
  unsigned long unixEnds = 0, dosEnds = 0;
  for (const cfgLineList* l = m_head; l; l = l->next) {
    if (l->eolType == typeUnix) ++unixEnds;
    if (l->eolType == typeDos) ++dosEnds;
  }
  // Three DOS line ends against two Unix ones make DOS the type for new lines. With equal counts
  // the default type stays.
  if (dosEnds > unixEnds) out.fileType = typeDos;
  out.lines.reserve(1024);
  for (const cfgLineList* l = m_head; l; l = l->next) {
    // An inserted line has the type -1, as no line end was ever read for it. Comments may not use
    // typeNone, since something follows or precedes them on a line of its own.
    long type = (l->eolType >= 0) ? l->eolType : out.fileType;
    long commentType = type == typeNone ? out.fileType : type;
    if (l->comments.count() && l->commentsFirst) addComments(out, l, commentType);
    /* a continuation mark left open at the end of the file must not join
     * what now follows it: such a line is written in its joined form */
    bool followed = l->next || (l->comments.count() && !l->commentsFirst);
    if (l->pristine && !(l->openMark && followed)) {
      out.add(l->raw, l->rawType);
      for (unsigned long k = 0; k < l->rawMore.count(); ++k)
        out.add(l->rawMore[k], l->rawMoreTypes.item(k));
    } else {
      const cfgString& t = l->text;
      unsigned long s = t.find_first_not_of(kLeadingWhite);
      unsigned long sep = s == npos ? npos : t.find(m_separatorChar, s);
      // A real line feed stands in the text when escaping is off; with escaping on it was written
      // as a backslash and an n, and the value stays on one line. The text "  a=1", line feed, "2"
      // has s at 2 and sep at 3, so head is "  a=" and the output is "  a=1" and "  a=2".
      if (s != npos && t.find('\n', s) != npos && sep != npos) {
        /* the joined values of a repeated item: one line per value */
        cfgString head("  ");
        head.append(t, s, sep - s);
        head.append(m_separatorChar);
        unsigned long p = sep + 1;
        while (p < t.length() && isWhite(t[p])) ++p;
        while (p <= t.length()) {
          unsigned long e = t.find('\n', p);
          if (e == npos) e = t.length();
          // Empty values between line feeds produce no line.
          if (e > p) {
            cfgString piece = head;
            piece.append(t, p, e - p);
            out.add(piece, type);
          }
          p = e + 1;
          while (p < t.length() && isWhite(t[p])) ++p;
        }
      } else {
        out.add(t, type);
      }
    }
    if (l->comments.count() && !l->commentsFirst) addComments(out, l, commentType);
  }
  // Written in a second pass, because add() may still change the line end of the line before it.
  for (auto& line : out.lines) buffer.addLine(line.first, static_cast<cfgTextFileType>(line.second));
  return true;
}

bool cfgConfiguration::dump(cfgTextBuffer& buffer) {
  if (buffer.bad()) {
    error(-1, "output stream is bad. configuration cannot be dumped. Please check your access rights.");
    return false;
  }
  // Shows the text the parser settled on, not the raw lines: continued lines are joined, and
  // repeated items appear once with all their values. Comments attached to lines are left out.
  for (const cfgLineList* l = m_head; l; l = l->next) {
    if (l->repeat) continue; /* its value stands on the first occurrence */
    const cfgString& t = l->text;
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    buffer.addLine(t, cfgTextBuffer::typeDefault);
  }
  return true;
}

/* ---- renaming and deleting ---- */

bool cfgConfiguration::renameItem(const cfgString& oldName, const cfgString& newName) {
  cfgSection* section = m_current;
  cfgItem* item = section->findItem(oldName);
  if (!item || section->findItem(newName)) return false;
  // The value is copied first because deleteItem frees the item. The renamed one is added as a new
  // item, so its line goes after the section's last item and not to the old place, and its line
  // number is -1.
  cfgString value = item->value();
  section->deleteItem(oldName);
  cfgItem* renamed = section->addItem(newName, -1);
  renamed->value(value, true);
  return true;
}

bool cfgConfiguration::renameSection(const cfgString& oldName, const cfgString& newName) {
  cfgSection* sub = m_current->findSubsection(oldName);
  // A name already in use is refused, so two sections under one parent cannot be merged by
  // renaming.
  if (!sub || m_current->findSubsection(newName)) return false;
  sub->rename(newName);
  return true;
}

bool cfgConfiguration::deleteItem(const cfgString& path, bool deleteEmptySection) {
  cfgConfigurationPathChanger changer(*this, path);
  cfgSection* section = m_current;
  section->deleteItem(changer.name());
  // The test for a parent keeps the root from being deleted. After the deletion section is a dead
  // pointer, while m_current has been moved to the parent.
  if (deleteEmptySection && section->empty() && section->parent())
    section->parent()->deleteSubsection(section);
  return true;
}

bool cfgConfiguration::deleteSection(const cfgString& path) {
  cfgConfigurationPathChanger changer(*this, path);
  // The result is false if the section does not exist. If it does, everything below it is deleted
  // along with its lines.
  return m_current->deleteSubsectionByName(changer.name());
}
