#include "frame/sdk/DataComponentList.h"

#include <algorithm>

namespace Kestrion
{
	DataComponentList::DataComponentList(Data* owner)
		: m_owner(owner)
	{
	}

	DataComponentList::~DataComponentList() = default;

	DataComponentBase* DataComponentList::get(std::string_view id) const
	{
		for (auto& c : m_components)
			if (c->id() == id)
				return c.get();
		return nullptr;
	}

	std::unique_ptr<DataComponentBase> DataComponentList::take(const DataComponentBase* component)
	{
		auto it = std::find_if(m_components.begin(), m_components.end(), [&](const auto& c) { return c.get() == component; });
		if (it == m_components.end())
			return nullptr;
		std::unique_ptr<DataComponentBase> taken = std::move(*it);
		m_components.erase(it);
		signalChanged.emitSignal();
		return taken;
	}

	bool DataComponentList::remove(const DataComponentBase* component) { return take(component) != nullptr; }

	void DataComponentList::clear()
	{
		if (m_components.empty())
			return;
		// Destroy outside the list so that a component's destructor never sees a half-cleared list.
		Components old = std::move(m_components);
		m_components.clear();
		old.clear();
		signalChanged.emitSignal();
	}

	void DataComponentList::addClonesOf(const DataComponentList& other)
	{
		for (auto& c : other.m_components)
			if (auto copy = c->clone())
				add(std::move(copy));
	}

	void DataComponentList::assign(const DataComponentList& other)
	{
		if (&other == this)
			return;
		clear();
		for (auto& c : other.m_components)
			if (auto copy = c->clone())
				append(std::move(copy));
	}
}
