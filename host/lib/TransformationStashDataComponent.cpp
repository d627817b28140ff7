/*
 * Compares, loads, saves and searches the stashed poses. configuration() writes the layout that
 * configure() reads back, with entries in list order, which get() relies on to find the newest.
 */
#include "host/lib/TransformationStashDataComponent.h"

#include "host/core/Properties.h"

namespace Kestrion
{
	bool TransformationStashDataComponent::operator==(const TransformationStashDataComponent& other) const
	{
		return m_original == other.m_original && m_entries == other.m_entries;
	}

	void TransformationStashDataComponent::configure(const Properties* p)
	{
		if (!p)
			return;
		MatrixList original;
		// Read into a local first, so stored reference poses stay as they are when the parameter
		// is missing.
		if (p->param("original", original))
			m_original = std::move(original);
		std::vector<Entry> entries;
		for (const Properties* block : p->subPropertiesList())
		{
			if (block->name() != "Pose")
				continue;
			Entry e;
			// An entry needs both its name and its matrices; an incomplete block is skipped.
			if (block->param("name", e.name) && block->param("matrices", e.matrices))
				entries.push_back(std::move(e));
		}
		// Without a complete block the present entries are kept, not emptied.
		if (!entries.empty())
			m_entries = std::move(entries);
	}

	void TransformationStashDataComponent::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("original", m_original);
		for (const Entry& e : m_entries)
		{
			Properties* block = p->addSubProperties("Pose");
			block->setParam("name", e.name);
			block->setParam("matrices", e.matrices);
		}
	}

	std::optional<TransformationStashDataComponent::MatrixList> TransformationStashDataComponent::get(const std::string& name) const
	{
		// Searched from the back because append() adds newer entries at the end.
		for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
			if (it->name == name)
				return it->matrices;
		return std::nullopt;
	}

	void TransformationStashDataComponent::clear()
	{
		m_original.clear();
		m_entries.clear();
	}
}
