/*
 * Stores a block's entries in a vector with an index from name to position, and its sub-blocks as
 * owned pointers. Reads go through entry, while writes go through entryForWrite, which appends and
 * indexes a missing entry. Text that fails to convert is logged and also handed to the innermost
 * UnconvertedValues collector alive on the thread, if there is one.
 */
#include "host/core/Properties.h"

#include "host/core/Log.h"
#include "host/core/StringUtils.h"
#include "host/core/UnconvertedValues.h"

#include <algorithm>
#include <utility>

namespace Kestrion
{
	using namespace PropertiesDetail;

	namespace
	{
		thread_local UnconvertedValues* t_unconverted = nullptr;
	}

	// Collectors nest per thread: the newest receives the values and its destructor puts the
	// previous one back, so they must end in reverse order of creation.
	UnconvertedValues::UnconvertedValues()
		: m_previous(std::exchange(t_unconverted, this))
	{
	}

	UnconvertedValues::~UnconvertedValues() { t_unconverted = m_previous; }

	void PropertiesDetail::noteUnconverted(const std::string& key, const std::string& text)
	{
		if (t_unconverted)
			t_unconverted->m_values.emplace_back(key, text);
	}

	void PropertiesDetail::warnUnconverted(std::string_view key, std::string_view text)
	{
		noteUnconverted(std::string(key), std::string(text));
		Log::logLazy(Log::Warning, "Core.Properties", [&] {
			return "Ignoring the value '" + String::printable(text, 64) + "' of '" + String::printable(key, 64) + "': it does not convert to the expected type.";
		});
	}

	Properties::Properties(std::string name)
		: m_name(std::move(name))
	{
	}

	// Sub-blocks are cloned recursively because each block owns its own. The index holds positions
	// rather than pointers, so it stays right when copied as it is.
	Properties::Properties(const Properties& other)
		: m_name(other.m_name)
		, m_entries(other.m_entries)
		, m_index(other.m_index)
		, m_attributes(other.m_attributes)
		, m_accepted(other.m_accepted)
	{
		for (auto& c : other.m_children)
			m_children.push_back(std::make_unique<Properties>(*c));
	}

	Properties& Properties::operator=(const Properties& other)
	{
		if (this != &other)
		{
			// The full copy is made before anything here changes, so a copy that throws leaves
			// this block intact, and assigning from one of its own sub-blocks works although the
			// move destroys them.
			Properties copy(other);
			*this = std::move(copy);
		}
		return *this;
	}

	Properties::~Properties() = default;

	const Entry* Properties::entry(std::string_view key) const
	{
		auto it = m_index.find(key);
		// The pointer leads into m_entries, so appending or removing an entry can invalidate it.
		return it == m_index.end() ? nullptr : &m_entries[it->second];
	}

	Entry* Properties::mutableEntry(std::string_view key) { return const_cast<Entry*>(entry(key)); }

	Entry& Properties::entryForWrite(std::string_view key)
	{
		if (auto* e = mutableEntry(key))
			return *e;
		m_entries.push_back(Entry{});
		m_entries.back().name = std::string(key);
		// The new entry is the last one: the third entry appended gets position 2.
		m_index.emplace(m_entries.back().name, m_entries.size() - 1);
		return m_entries.back();
	}

	void Properties::reindex()
	{
		m_index.clear();
		for (size_t i = 0; i < m_entries.size(); ++i)
			m_index.emplace(m_entries[i].name, i);
	}

	void Properties::setEntry(Entry e)
	{
		// The slot is found by the same name that is then moved in, so the index needs no update.
		auto& target = entryForWrite(e.name);
		target = std::move(e);
	}

	void Properties::removeParam(std::string_view key)
	{
		// Later entries shift down: removing B from A, B, C moves C from position 2 to 1, so the
		// stored positions must be rebuilt.
		if (std::erase_if(m_entries, [&](const Entry& e) { return e.name == key; }) > 0)
			reindex();
	}

	std::vector<std::string> Properties::paramNames() const
	{
		std::vector<std::string> names;
		for (auto& e : m_entries)
			names.push_back(e.name);
		return names;
	}

	std::optional<std::string> Properties::paramText(std::string_view key) const
	{
		const auto* e = entry(key);
		if (!e || e->null)
			return std::nullopt;
		return e->text;
	}

	void Properties::setParamText(std::string_view key, std::string text)
	{
		// The text is stored without consulting the entry's check, so callers with user input ask
		// acceptsText first. Type, attributes, default and check of an existing entry stay.
		auto& e = entryForWrite(key);
		e.null = false;
		e.text = std::move(text);
	}

	bool Properties::acceptsText(std::string_view key, std::string_view text) const
	{
		// An existing entry decides alone: without a check it accepts any text, even if
		// acceptParam declared the key with a stricter one.
		if (const auto* e = entry(key))
			return !e->check || e->check(text);
		// A key read when given is checked as declared, though not written yet.
		const auto check = acceptedParam(key);
		return !check || check(text);
	}

	// A missing entry is created with empty, non-null text, so hasParam reports the key
	// afterwards.
	void Properties::setParamType(std::string_view key, ParamType type) { entryForWrite(key).type = type; }

	ParamType Properties::paramType(std::string_view key) const
	{
		const auto* e = entry(key);
		return e ? e->type : Undefined;
	}

	void Properties::setParamAttributes(std::string_view key, std::vector<Attribute> attributes) { entryForWrite(key).attributes = std::move(attributes); }

	std::vector<Attribute> Properties::paramAttributes(std::string_view key) const
	{
		const auto* e = entry(key);
		return e ? e->attributes : std::vector<Attribute>{};
	}

	std::optional<std::string> Properties::paramAttribute(std::string_view key, std::string_view attribute) const
	{
		if (const auto* e = entry(key))
			for (auto& a : e->attributes)
				if (a.key == attribute)
					return a.value;
		return std::nullopt;
	}

	std::optional<std::string> Properties::attribute(std::string_view key) const
	{
		for (auto& a : m_attributes)
			if (a.key == key)
				return a.value;
		return std::nullopt;
	}

	TextCheck Properties::acceptedParam(std::string_view key) const
	{
		// The first declaration wins when a key was declared twice.
		for (const auto& [name, check] : m_accepted)
			if (name == key)
				return check;
		return nullptr;
	}

	const Properties* Properties::subProperties(std::string_view name) const
	{
		for (auto& c : m_children)
			if (c->m_name == name)
				return c.get();
		return nullptr;
	}

	Properties* Properties::subProperties(std::string_view name, bool create)
	{
		if (auto* found = const_cast<Properties*>(std::as_const(*this).subProperties(name)))
			return found;
		return create ? addSubProperties(std::string(name)) : nullptr;
	}

	Properties* Properties::addSubProperties(std::string name) { return addSubProperties(std::make_unique<Properties>(std::move(name))); }

	Properties* Properties::addSubProperties(std::unique_ptr<Properties> block)
	{
		if (!block)
			return nullptr;
		m_children.push_back(std::move(block));
		return m_children.back().get();
	}

	bool Properties::deleteSubProperty(const Properties* block)
	{
		// Matches by address, not by name, since names may repeat. Erasing destroys the block, so
		// the caller's pointer dangles after a true result.
		auto it = std::find_if(m_children.begin(), m_children.end(), [&](const auto& c) { return c.get() == block; });
		if (it == m_children.end())
			return false;
		m_children.erase(it);
		return true;
	}

	std::vector<Properties*> Properties::subPropertiesList() const
	{
		std::vector<Properties*> out;
		for (auto& c : m_children)
			out.push_back(c.get());
		return out;
	}

	void Properties::clear()
	{
		// The block's name is kept.
		m_entries.clear();
		m_index.clear();
		m_attributes.clear();
		m_accepted.clear();
		m_children.clear();
	}

	bool operator==(const Properties& a, const Properties& b)
	{
		// Order counts: the same entries or sub-blocks in another sequence compare unequal.
		// Accepted keys and the index are left out.
		if (a.m_name != b.m_name || a.m_entries != b.m_entries || a.m_attributes != b.m_attributes || a.m_children.size() != b.m_children.size())
			return false;
		for (size_t i = 0; i < a.m_children.size(); ++i)
			if (!(*a.m_children[i] == *b.m_children[i]))
				return false;
		return true;
	}
}
