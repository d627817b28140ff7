#pragma once
// An ordered list of registrations, each stamped with the plug-in that made it (see
// PluginRegistrations.h). Registries of the host hold their entries in one of these, so that the
// entries of a retired plug-in disappear before its library is closed.
#include "host/core/PluginRegistrations.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Kestrion
{
	template <class T>
	class PluginOwnedList
	{
	public:
		struct Item
		{
			std::string owner;
			T value;
		};

		/// `name` says what the list holds ("GL objects"); the host program shows it.
		explicit PluginOwnedList(std::string name)
			: m_handle(PluginRegistrations::addRegistry(
				  std::move(name), [this](const std::string& owner) { dropOwner(owner); }, [this](const std::string& owner) { return countOwner(owner); }))
		{
		}
		~PluginOwnedList() { PluginRegistrations::removeRegistry(m_handle); }
		PluginOwnedList(const PluginOwnedList&) = delete;
		PluginOwnedList& operator=(const PluginOwnedList&) = delete;

		T& add(T value)
		{
			m_items.push_back(Item{PluginRegistrations::currentOwner(), std::move(value)});
			PluginRegistrations::noteChange();
			return m_items.back().value;
		}

		/// Removes the entries for which `match(value)` holds.
		template <class Predicate>
		size_t removeIf(Predicate match)
		{
			size_t removed = std::erase_if(m_items, [&](const Item& item) { return match(item.value); });
			if (removed)
				PluginRegistrations::noteChange();
			return removed;
		}

		void dropOwner(const std::string& owner)
		{
			if (std::erase_if(m_items, [&](const Item& item) { return item.owner == owner; }))
				PluginRegistrations::noteChange();
		}

		size_t countOwner(const std::string& owner) const
		{
			return size_t(std::count_if(m_items.begin(), m_items.end(), [&](const Item& item) { return item.owner == owner; }));
		}

		const std::vector<Item>& items() const { return m_items; }
		size_t size() const { return m_items.size(); }
		bool empty() const { return m_items.empty(); }

		/// The first value for which `match(value)` holds, or null.
		template <class Predicate>
		const T* find(Predicate match) const
		{
			auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Item& item) { return match(item.value); });
			return it == m_items.end() ? nullptr : &it->value;
		}

	private:
		std::vector<Item> m_items;
		int m_handle = 0;
	};
}
