#pragma once
// A group of objects in the host data file: an id, a usage number per member and the group's own
// properties. The file keeps a group inside its members: each member image set carries the
// sub-block "KestrionFileGroup" in its set properties with the keys "group" (the id) and "usage";
// the block of the member added first also holds the group properties as its sub-block
// "Properties" (members may be saved in any order).
// Membership therefore survives every save and load of the members, and a file read by a host
// that does not know groups still loads as plain image sets.
#include "host/core/Properties.h"

#include <utility>
#include <vector>

namespace Kestrion
{
	class Data;
	class SharedImageSet;

	class KestrionFileGroup
	{
	public:
		explicit KestrionFileGroup(int groupId);

		int groupId() const { return m_groupId; }
		Properties& properties() { return m_properties; }
		const Properties& properties() const { return m_properties; }

		/// Members in group order.
		std::vector<Data*> data() const;
		/// The member's usage number; 0 when the object is not a member.
		int usage(const Data* data) const;

		/// Makes an image set a member (saving side); the group properties are written into the
		/// first member when the group is stamped.
		void add(SharedImageSet& set, int usage);
		/// Writes membership and group properties into the members' set properties.
		void stamp() const;
		/// Takes the members of this group, in list order, from loaded objects, with the group
		/// properties of the member that carries them. Returns the number of members found.
		int collect(const std::vector<Data*>& data);

		static constexpr const char* s_blockName = "KestrionFileGroup";

	private:
		int m_groupId;
		Properties m_properties{"Properties"};
		std::vector<std::pair<Data*, int>> m_members;
	};
}
