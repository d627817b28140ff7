#pragma once
// A named block of typed entries and ordered, named sub-blocks: the host's configuration store.
// Entries keep their insertion order; sub-block names may repeat and lookups return the first.
// Values are kept as text (see PropertyValue.h), so every supported type reads back exactly as
// written; an empty optional is stored as a null entry. Entry names are unique and indexed, so
// that blocks of hundreds of thousands of entries are built and read in linear time.
//
// Text that does not convert to the type asked for (a word where a number is expected, a number
// beyond the type's range) is never read as some value: `param` leaves the target alone and logs
// a warning in category "Core.Properties". An entry written by `setParam<V>` remembers how to
// check text for V, so that text from a user can be checked before it is stored
// (`acceptsText`).
#include "host/core/PropertyValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Kestrion
{
	namespace PropertiesDetail
	{
		/// Parameter type codes; 0 means that no type is recorded.
		enum ParamType : std::int32_t
		{
			Undefined = 0
		};

		struct Attribute
		{
			Attribute() = default;
			Attribute(std::string key, std::string value)
				: key(std::move(key))
				, value(std::move(value))
			{
			}
			std::string key;
			std::string value;
			friend bool operator==(const Attribute&, const Attribute&) = default;
		};

		/// Whether text converts to the type an entry was written with.
		using TextCheck = bool (*)(std::string_view text);

		template <class V>
		bool textConverts(std::string_view text)
		{
			if constexpr (IsOptional<V>::value)
			{
				typename IsOptional<V>::Inner inner{};
				return ValueText<typename IsOptional<V>::Inner>::fromText(text, inner);
			}
			else
			{
				V value{};
				return ValueText<V>::fromText(text, value);
			}
		}

		struct Entry
		{
			std::string name;
			bool null = false;
			std::string text;
			bool hasDefault = false;
			bool defaultNull = false;
			std::string defaultText;
			ParamType type = Undefined;
			std::vector<Attribute> attributes;
			/// Set by setParam<V>; not part of the entry's value, so not compared.
			TextCheck check = nullptr;
			friend bool operator==(const Entry& a, const Entry& b)
			{
				return a.name == b.name && a.null == b.null && a.text == b.text && a.hasDefault == b.hasDefault && a.defaultNull == b.defaultNull &&
					a.defaultText == b.defaultText && a.type == b.type && a.attributes == b.attributes;
			}
		};

		/// Logs that the text of an entry was not read (see Properties).
		void warnUnconverted(std::string_view key, std::string_view text);
	}

	class Properties
	{
	public:
		explicit Properties(std::string name = {});
		Properties(const Properties& other);
		Properties& operator=(const Properties& other);
		Properties(Properties&&) noexcept = default;
		Properties& operator=(Properties&&) noexcept = default;
		~Properties();

		const std::string& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		// --- typed entries
		/// Fills `out` when an entry of that key exists and converts; leaves it untouched otherwise.
		template <class V>
		bool param(std::string_view key, V& out) const
		{
			const auto* e = entry(key);
			return e && read(*e, e->null, e->text, out);
		}

		/// Stores the value; keeps the entry's type and attributes when it already exists.
		template <class V>
		void setParam(std::string_view key, const V& value)
		{
			auto& e = entryForWrite(key);
			encode(value, e.null, e.text);
			e.check = &PropertiesDetail::textConverts<V>;
		}

		template <class V>
		void setParam(std::string_view key, const V& value, const V& defaultValue)
		{
			auto& e = entryForWrite(key);
			encode(value, e.null, e.text);
			e.check = &PropertiesDetail::textConverts<V>;
			e.hasDefault = true;
			encode(defaultValue, e.defaultNull, e.defaultText);
		}

		void setParam(std::string_view key, const char* value) { setParam(key, std::string(value)); }

		/// The default recorded with an entry, converted to V.
		template <class V>
		bool paramDefault(std::string_view key, V& out) const
		{
			const auto* e = entry(key);
			return e && e->hasDefault && read(*e, e->defaultNull, e->defaultText, out);
		}

		bool hasParam(std::string_view key) const { return entry(key) != nullptr; }
		void removeParam(std::string_view key);
		std::vector<std::string> paramNames() const;

		/// Raw text of an entry; empty for a missing or null entry.
		std::optional<std::string> paramText(std::string_view key) const;
		void setParamText(std::string_view key, std::string text);
		/// Whether `text` would be read back under `key`: false when the entry was written by
		/// setParam<V> and the text does not convert to V; true for entries of unknown type.
		bool acceptsText(std::string_view key, std::string_view text) const;

		void setParamType(std::string_view key, PropertiesDetail::ParamType type);
		PropertiesDetail::ParamType paramType(std::string_view key) const;
		void setParamAttributes(std::string_view key, std::vector<PropertiesDetail::Attribute> attributes);
		std::vector<PropertiesDetail::Attribute> paramAttributes(std::string_view key) const;
		/// One attribute of an entry, if present.
		std::optional<std::string> paramAttribute(std::string_view key, std::string_view attribute) const;

		const PropertiesDetail::Entry* entry(std::string_view key) const;
		/// Replaces (or appends) the entry of that name as a whole.
		void setEntry(PropertiesDetail::Entry entry);
		const std::vector<PropertiesDetail::Entry>& entries() const { return m_entries; }

		// --- the block's own attributes
		void setAttributes(std::vector<PropertiesDetail::Attribute> attributes) { m_attributes = std::move(attributes); }
		const std::vector<PropertiesDetail::Attribute>& attributes() const { return m_attributes; }
		std::optional<std::string> attribute(std::string_view key) const;

		// --- keys the block's owner reads but leaves out of what it writes
		/// Declares that the owner of this block also reads `key` when it is given, though its
		/// written configuration leaves the key out in some states (a file setting that only
		/// appears once loaded, a switch never written): a user may still give it, checked as V.
		/// Declarations are neither stored nor compared.
		template <class V>
		void acceptParam(std::string_view key)
		{
			m_accepted.emplace_back(std::string(key), &PropertiesDetail::textConverts<V>);
		}
		/// How text for an accepted key is checked; null when the key was not declared.
		PropertiesDetail::TextCheck acceptedParam(std::string_view key) const;
		/// Every accepted key with its check, in the order declared.
		const std::vector<std::pair<std::string, PropertiesDetail::TextCheck>>& acceptedParams() const { return m_accepted; }

		// --- sub-blocks
		/// The first sub-block of that name, or null.
		const Properties* subProperties(std::string_view name) const;
		/// With `create`, the first sub-block of that name, appended when missing.
		Properties* subProperties(std::string_view name, bool create);
		/// Appends a new sub-block, also when one of that name exists.
		Properties* addSubProperties(std::string name);
		/// Takes ownership of a block and appends it.
		Properties* addSubProperties(std::unique_ptr<Properties> block);
		/// Removes a direct sub-block; false when `block` is not one.
		bool deleteSubProperty(const Properties* block);
		std::vector<Properties*> subPropertiesList() const;
		size_t subPropertiesCount() const { return m_children.size(); }

		void clear();
		bool empty() const { return m_entries.empty() && m_children.empty() && m_attributes.empty(); }
		friend bool operator==(const Properties& a, const Properties& b);

	private:
		template <class V>
		static bool read(const PropertiesDetail::Entry& e, bool null, const std::string& text, V& out)
		{
			if constexpr (PropertiesDetail::IsOptional<V>::value)
			{
				if (null)
					return out.reset(), true;
				typename PropertiesDetail::IsOptional<V>::Inner inner{};
				if (!PropertiesDetail::ValueText<typename PropertiesDetail::IsOptional<V>::Inner>::fromText(text, inner))
					return PropertiesDetail::warnUnconverted(e.name, text), false;
				out = std::move(inner);
				return true;
			}
			else
			{
				if (null)
					return false;
				V value = out;
				if (!PropertiesDetail::ValueText<V>::fromText(text, value))
					return PropertiesDetail::warnUnconverted(e.name, text), false;
				out = std::move(value);
				return true;
			}
		}

		template <class V>
		static void encode(const V& value, bool& null, std::string& text)
		{
			if constexpr (PropertiesDetail::IsOptional<V>::value)
			{
				null = !value.has_value();
				text = value ? PropertiesDetail::ValueText<typename PropertiesDetail::IsOptional<V>::Inner>::toText(*value) : std::string();
			}
			else
			{
				null = false;
				text = PropertiesDetail::ValueText<V>::toText(value);
			}
		}

		PropertiesDetail::Entry* mutableEntry(std::string_view key);
		PropertiesDetail::Entry& entryForWrite(std::string_view key);
		void reindex();

		struct NameHash
		{
			using is_transparent = void;
			size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
		};

		std::string m_name;
		std::vector<PropertiesDetail::Entry> m_entries;
		/// Position of each entry in m_entries by name.
		std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> m_index;
		std::vector<PropertiesDetail::Attribute> m_attributes;
		std::vector<std::pair<std::string, PropertiesDetail::TextCheck>> m_accepted;
		std::vector<std::unique_ptr<Properties>> m_children;
	};
}
