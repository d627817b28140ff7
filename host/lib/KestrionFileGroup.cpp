/*
 * Carries a group of image sets through the members' own set properties. For saving, add fills the
 * member list and stamp writes it into the sets; after loading, collect rebuilds the list and the
 * group properties from the objects it is given. Members are held as plain pointers, so the
 * objects must outlive their use here.
 */
#include "host/lib/KestrionFileGroup.h"

#include "host/lib/SharedImageSet.h"

namespace Kestrion
{
	KestrionFileGroup::KestrionFileGroup(int groupId)
		: m_groupId(groupId)
	{
	}

	std::vector<Data*> KestrionFileGroup::data() const
	{
		std::vector<Data*> out;
		out.reserve(m_members.size());
		for (const auto& member : m_members)
			out.push_back(member.first);
		return out;
	}

	int KestrionFileGroup::usage(const Data* data) const
	{
		for (const auto& member : m_members)
			if (member.first == data)
				return member.second;
		return 0;
	}

	void KestrionFileGroup::add(SharedImageSet& set, int usage) { m_members.emplace_back(&set, usage); }

	void KestrionFileGroup::stamp() const
	{
		bool first = true;
		for (const auto& [data, usage] : m_members)
		{
			auto* set = dynamic_cast<SharedImageSet*>(data);
			if (!set)
				continue;
			Properties& props = set->properties();
			// An earlier block is removed first, so stamping again replaces the old numbers
			// instead of adding a second block.
			if (const Properties* old = props.subProperties(s_blockName))
				props.deleteSubProperty(old);
			Properties* block = props.addSubProperties(s_blockName);
			block->setParam("group", m_groupId);
			block->setParam("usage", usage);
			if (first)
				block->addSubProperties(std::make_unique<Properties>(m_properties));
			// Reached only for image sets, so a skipped member cannot use up the one chance to
			// write the group properties.
			first = false;
		}
	}

	int KestrionFileGroup::collect(const std::vector<Data*>& data)
	{
		m_members.clear();
		// Reset along with the members, so that nothing from an earlier collect survives.
		m_properties = Properties("Properties");
		bool found = false;
		for (Data* d : data)
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(d);
			const Properties* block = set ? set->properties().subProperties(s_blockName) : nullptr;
			int group = 0;
			int usage = 0;
			if (!block || !block->param("group", group) || group != m_groupId || !block->param("usage", usage))
				continue;
			// The member that carries them need not come first in the file.
			if (const Properties* props = block->subProperties("Properties"); props && !found)
			{
				m_properties = *props;
				m_properties.setName("Properties");
				found = true;
			}
			m_members.emplace_back(d, usage);
		}
		return static_cast<int>(m_members.size());
	}
}
