// A strict reader of one JSON text, for tests that must show a tool's
// output parses as JSON: whether it is valid, and the top-level object's
// members as raw text (a string member without its quotes and escapes
// undone only for \" and \\).
#pragma once

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarntest {

// Parses by recursive descent in one forward pass, with at_ as the cursor that the methods share.
// Object starts at ObjectMembers, which calls Value for each member, and Value calls back into
// ObjectMembers or Array for nested ones. Take skips whitespace and then doubles as a test,
// leaving at_ on the character that did not match; other failures pass straight up and end the
// parse.
class JsonReader {
public:
    // The members of the object that text holds, or empty when text is not
    // exactly one JSON object.
    static std::optional<std::map<std::string, std::string>> Object(std::string_view text)
    {
        JsonReader reader(text);
        std::map<std::string, std::string> members;
        reader.Space();
        if (!reader.ObjectMembers(&members))
            return std::nullopt;
        reader.Space();
        if (reader.at_ != text.size())
            return std::nullopt;
        return members;
    }

private:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool More() const { return at_ < text_.size(); }
    // The '\0' at the end of the text lets callers compare without a bounds check of their own.
    char Peek() const { return More() ? text_[at_] : '\0'; }
    void Space()
    {
        while (More() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }
    bool Take(char c)
    {
        Space();
        if (Peek() != c)
            return false;
        ++at_;
        return true;
    }

    bool String(std::string* out)
    {
        if (!Take('"'))
            return false;
        while (More() && text_[at_] != '"') {
            char c = text_[at_++];
            // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from turning negative and
            // being refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c == '\\') {
                if (!More())
                    return false;
                c = text_[at_++];
                if (c == 'u') {
                    for (int i = 0; i < 4; ++i, ++at_)
                        if (!More() || !std::isxdigit(static_cast<unsigned char>(text_[at_])))
                            return false;
                    c = '?';
                } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
                    return false;
                }
            }
            if (out)
                *out += c;
        }
        return Take('"');
    }

    bool Number()
    {
        const std::size_t start = at_;
        if (Peek() == '-')
            ++at_;
        while (std::isdigit(static_cast<unsigned char>(Peek())) || Peek() == '.' || Peek() == 'e' || Peek() == 'E' ||
               Peek() == '+' || Peek() == '-')
            ++at_;
        // The last character taken must be a digit, so - and 1e fail. Testing at_ > start first
        // keeps at_ - 1 from reaching before the number.
        return at_ > start && std::isdigit(static_cast<unsigned char>(text_[at_ - 1]));
    }

    bool Word(std::string_view word)
    {
        // Only a prefix is compared: truex passes here and fails in the caller, which finds x
        // where a comma or closing bracket must stand.
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    bool Value(std::string* raw)
    {
        Space();
        const std::size_t start = at_;
        bool ok;
        switch (Peek()) {
        case '{': ok = ObjectMembers(nullptr); break;
        case '[': ok = Array(); break;
        case '"': {
            std::string text;
            ok = String(&text);
            if (ok && raw)
                *raw = text;
            return ok;
        }
        case 't': ok = Word("true"); break;
        case 'f': ok = Word("false"); break;
        case 'n': ok = Word("null"); break;
        default: ok = Number(); break;
        }
        // The raw text ends just past the value's last character, so {"a": [1, 2]} gives a the
        // text [1, 2].
        if (ok && raw)
            *raw = std::string(text_.substr(start, at_ - start));
        return ok;
    }

    bool Array()
    {
        if (!Take('['))
            return false;
        if (Take(']'))
            return true;
        // After a comma another value is required, so [1,] fails: Value sees ] and Number takes
        // nothing.
        do {
            if (!Value(nullptr))
                return false;
        } while (Take(','));
        return Take(']');
    }

    bool ObjectMembers(std::map<std::string, std::string>* members)
    {
        if (!Take('{'))
            return false;
        if (Take('}'))
            return true;
        do {
            std::string name, value;
            Space();
            if (!String(&name) || !Take(':') || !Value(&value))
                return false;
            // Nested objects are read with a null map, so repeated names are refused in the
            // outermost object alone.
            if (members && !members->emplace(name, value).second)
                return false;  // a member named twice
        } while (Take(','));
        return Take('}');
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace quarntest
