/*
 * Turns a juce::var tree into JSON text in memory. toJsonText and toJsonLine both start the
 * recursive write at indent 0 and differ only in the oneLine flag, which is handed down unchanged.
 * Strings, property names and doubles go through their own helpers, while newLine alone decides
 * whether line breaks and indentation appear. The text gathers in one MemoryOutputStream and
 * carries no line break at its end.
 */
#include "JsonText.h"

#include <charconv>
#include <cmath>

namespace korvex::cli
{
    namespace
    {
        void writeString (juce::MemoryOutputStream& out, const juce::String& text)
        {
            out << '"';

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = p.getAndAdvance();

                switch (c)
                {
                    case '"': out << "\\\""; break;
                    case '\\': out << "\\\\"; break;
                    case '\b': out << "\\b"; break;
                    case '\f': out << "\\f"; break;
                    case '\n': out << "\\n"; break;
                    case '\r': out << "\\r"; break;
                    case '\t': out << "\\t"; break;

                    default:
                        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
                            out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                        else
                            out << juce::String::charToString (c);
                        break;
                }
            }

            out << '"';
        }

        void writeDouble (juce::MemoryOutputStream& out, double value)
        {
            if (! std::isfinite (value))
            {
                out << "null";
                return;
            }

            // The shortest form of a double takes at most 24 characters, as in
            // -2.2250738585072014e-308, so 32 suffice and the error code is not looked at.
            // to_chars adds no terminating zero, hence the length from its end pointer.
            char text[32];
            const auto end = std::to_chars (std::begin (text), std::end (text), value).ptr;
            out.write (text, (size_t) (end - text));
        }

        void newLine (juce::MemoryOutputStream& out, int indent, bool oneLine)
        {
            if (oneLine)
                return;

            out << '\n';
            out.writeRepeatedByte (' ', (size_t) indent);
        }

        void write (juce::MemoryOutputStream& out, const juce::var& value, int indent, bool oneLine)
        {
            if (value.isString())
            {
                writeString (out, value.toString());
            }
            else if (value.isBool())
            {
                out << ((bool) value ? "true" : "false");
            }
            else if (value.isInt() || value.isInt64())
            {
                // Both integer widths pass through int64, so a large value keeps all its digits
                // instead of being rounded as a double.
                out << juce::String ((juce::int64) value);
            }
            else if (value.isDouble())
            {
                writeDouble (out, (double) value);
            }
            else if (const auto* array = value.getArray())
            {
                out << '[';

                for (int i = 0; i < array->size(); ++i)
                {
                    out << (i > 0 ? "," : "");
                    newLine (out, indent + 2, oneLine);
                    write (out, array->getReference (i), indent + 2, oneLine);
                }

                // An empty array skips both line breaks and stays []; otherwise the closing
                // bracket goes on its own line at the parent's indent.
                if (! array->isEmpty())
                    newLine (out, indent, oneLine);

                out << ']';
            }
            else if (auto* object = value.getDynamicObject())
            {
                out << '{';
                const auto& properties = object->getProperties();

                for (int i = 0; i < properties.size(); ++i)
                {
                    out << (i > 0 ? "," : "");
                    newLine (out, indent + 2, oneLine);
                    writeString (out, properties.getName (i).toString());
                    out << ": ";
                    write (out, properties.getValueAt (i), indent + 2, oneLine);
                }

                if (! properties.isEmpty())
                    newLine (out, indent, oneLine);

                out << '}';
            }
            else
            {
                // Whatever matched no case above, such as a void var, becomes null, so the text
                // stays valid JSON.
                out << "null";
            }
        }
    }

    juce::String toJsonText (const juce::var& value)
    {
        juce::MemoryOutputStream out;
        write (out, value, 0, false);
        return out.toUTF8();
    }

    juce::String toJsonLine (const juce::var& value)
    {
        juce::MemoryOutputStream out;
        write (out, value, 0, true);
        return out.toUTF8();
    }
}
