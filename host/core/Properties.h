#pragma once
// A named block of typed entries and ordered, named sub-blocks: the host's configuration store.
// Entries keep their insertion order; sub-block names may repeat and lookups return the first.
// Values are kept as text (see PropertyValue.h), so every supported type reads back exactly as
// written; an empty optional is stored as a null entry.
#include "host/core/PropertyValue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
			friend bool operator==(const Entry&, const Entry&) = default;
		};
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
			if (!e)
				return false;
			if constexpr (PropertiesDetail::IsOptional<V>::value)
			{
				if (e->null)
					return out.reset(), true;
				typename PropertiesDetail::IsOptional<V>::Inner inner{};
				if (!PropertiesDetail::ValueText<typename PropertiesDetail::IsOptional<V>::Inner>::fromText(e->text, inner))
					return false;
				out = std::move(inner);
				return true;
			}
			else
			{
				if (e->null)
					return false;
				V value = out;
				if (!PropertiesDetail::ValueText<V>::fromText(e->text, value))
					return false;
				out = std::move(value);
				return true;
			}
		}

		/// Stores the value; keeps the entry's type and attributes when it already exists.
		template <class V>
		void setParam(std::string_view key, const V& value)
		{
			auto& e = entryForWrite(key);
			encode(value, e.null, e.text);
		}

		template <class V>
		void setParam(std::string_view key, const V& value, const V& defaultValue)
		{
			auto& e = entryForWrite(key);
			encode(value, e.null, e.text);
			e.hasDefault = true;
			encode(defaultValue, e.defaultNull, e.defaultText);
		}

		void setParam(std::string_view key, const char* value) { setParam(key, std::string(value)); }

		/// The default recorded with an entry, converted to V.
		template <class V>
		bool paramDefault(std::string_view key, V& out) const
		{
			const auto* e = entry(key);
			if (!e || !e->hasDefault)
				return false;
			PropertiesDetail::Entry tmp;
			tmp.null = e->defaultNull;
			tmp.text = e->defaultText;
			Properties p;
			p.m_entries.push_back(std::move(tmp));
			p.m_entries.back().name = "d";
			return p.param("d", out);
		}

		bool hasParam(std::string_view key) const { return entry(key) != nullptr; }
		void removeParam(std::string_view key);
		std::vector<std::string> paramNames() const;

		/// Raw text of an entry; empty for a missing or null entry.
		std::optional<std::string> paramText(std::string_view key) const;
		void setParamText(std::string_view key, std::string text);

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

		std::string m_name;
		std::vector<PropertiesDetail::Entry> m_entries;
		std::vector<PropertiesDetail::Attribute> m_attributes;
		std::vector<std::unique_ptr<Properties>> m_children;
	};
}
