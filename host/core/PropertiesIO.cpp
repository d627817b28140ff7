/*
 * Turns a Properties tree into XML text and back, with one property element per block, nested like
 * the blocks, and one param element per entry. The file functions pass their text through the same
 * string functions. Loading returns null on failure and describes the reason in the optional error
 * string.
 */
#include "host/core/PropertiesIO.h"

#include "host/core/AtomicFile.h"

#include <pugixml.hpp>

#include <fstream>
#include <sstream>

namespace Kestrion::PropertiesIO
{
	using namespace PropertiesDetail;

	namespace
	{
		// Returns false in every case, so a caller can report and give up in one statement; a null
		// error pointer discards the message.
		bool fail(std::string* error, std::string message)
		{
			if (error)
				*error = std::move(message);
			return false;
		}

		void writeAttributes(pugi::xml_node node, const std::vector<Attribute>& attributes)
		{
			for (auto& a : attributes)
			{
				auto n = node.append_child("attribute");
				n.append_attribute("key") = a.key.c_str();
				n.append_attribute("value") = a.value.c_str();
			}
		}

		void writeBlock(pugi::xml_node node, const Properties& p)
		{
			node.append_attribute("name") = p.name().c_str();
			writeAttributes(node, p.attributes());
			for (auto& e : p.entries())
			{
				auto n = node.append_child("param");
				n.append_attribute("name") = e.name.c_str();
				n.append_attribute("value") = e.text.c_str();
				// An empty optional and an empty string both have empty text; this flag tells them
				// apart on loading.
				if (e.null)
					n.append_attribute("null") = "1";
				if (e.hasDefault)
				{
					n.append_attribute("default") = e.defaultText.c_str();
					if (e.defaultNull)
						n.append_attribute("defaultNull") = "1";
				}
				// Type 0 is left out, and readBlock takes a missing type as 0, so it survives the
				// round trip.
				if (e.type != Undefined)
					n.append_attribute("type") = int(e.type);
				writeAttributes(n, e.attributes);
			}
			for (auto* c : p.subPropertiesList())
				writeBlock(node.append_child("property"), *c);
		}

		std::vector<Attribute> readAttributes(pugi::xml_node node)
		{
			std::vector<Attribute> out;
			for (auto a : node.children("attribute"))
				out.emplace_back(a.attribute("key").value(), a.attribute("value").value());
			return out;
		}

		bool readBlock(pugi::xml_node node, Properties& p, int depth, std::string* error)
		{
			// Bounds the recursion on nested input. The outermost block counts as depth 1, so
			// exactly kMaxDepth levels are accepted.
			if (depth > kMaxDepth)
				return fail(error, "blocks nested deeper than " + std::to_string(kMaxDepth) + " levels");
			p.setName(node.attribute("name").value());
			p.setAttributes(readAttributes(node));
			// Elements with other tags are skipped; the block's attribute elements were already
			// read above.
			for (auto child : node.children())
			{
				std::string_view tag = child.name();
				if (tag == "param")
				{
					std::string key = child.attribute("name").value();
					if (key.empty())
						return fail(error, "a parameter without a name");
					Entry e;
					e.name = key;
					e.text = child.attribute("value").value();
					e.null = child.attribute("null").as_bool(false);
					if (auto d = child.attribute("default"))
					{
						e.hasDefault = true;
						e.defaultText = d.value();
						e.defaultNull = child.attribute("defaultNull").as_bool(false);
					}
					e.type = ParamType(child.attribute("type").as_int(0));
					e.attributes = readAttributes(child);
					// A repeated name replaces the earlier entry in place: A=1, B=2, A=3 loads as
					// A=3, B=2. Loaded entries carry no check, so acceptsText takes any text for
					// them until setParam writes the key.
					p.setEntry(std::move(e));
				}
				else if (tag == "property")
				{
					// Appended without a lookup, so sub-blocks sharing a name all survive; the
					// recursive call fills in the name.
					auto* sub = p.addSubProperties(std::string());
					if (!readBlock(child, *sub, depth + 1, error))
						return false;
				}
			}
			return true;
		}
	}

	std::string saveToString(const Properties& properties, int format, const std::string&)
	{
		// An unknown format yields an empty string, with no error reported.
		if (format != 0)
			return {};
		pugi::xml_document doc;
		auto root = doc.append_child("propertyfile");
		root.append_attribute("version") = "1.1";
		writeBlock(root.append_child("property"), properties);
		std::ostringstream out;
		doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
		return out.str();
	}

	std::unique_ptr<Properties> loadFromString(std::string_view text, int format, std::string* error)
	{
		if (format != 0)
			return fail(error, "unknown format " + std::to_string(format)), nullptr;
		pugi::xml_document doc;
		if (auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default); !parsed)
			return fail(error, std::string("not XML (") + parsed.description() + " at byte " + std::to_string(parsed.offset) + ")"), nullptr;
		// pugixml returns an empty node for a missing child, so one test covers both lookups.
		auto block = doc.child("propertyfile").child("property");
		if (!block)
			return fail(error, "no <propertyfile> with a <property> block"), nullptr;
		auto p = std::make_unique<Properties>();
		// On failure the partly filled tree is destroyed, so callers get a complete block or null.
		if (!readBlock(block, *p, 1, error))
			return nullptr;
		return p;
	}

	bool saveToFile(const Properties& properties, const std::string& path, std::string* error) { return writeFileAtomically(path, saveToString(properties), error); }

	std::unique_ptr<Properties> loadFromFile(const std::string& path, std::string* error)
	{
		std::string text;
		if (!readWholeFile(path, text, error))
			return nullptr;
		return loadFromString(text, 0, error);
	}
}
