#include "host/gl/InstanceManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Kestrion::GL
{
	namespace
	{
		struct Store
		{
			std::recursive_mutex mutex; // a create function may look up the instances it builds on
			std::map<std::type_index, std::unique_ptr<InstanceManagerBase>> instances;
			std::vector<std::type_index> order; // destroyed last-made first
		};

		Store& store()
		{
			// Never destroyed, for the reason given in ProgramCache::global().
			static auto* s = new Store;
			return *s;
		}
	}

	InstanceManagerBase::~InstanceManagerBase() = default;

	InstanceManagerBase* InstanceManagerBase::lookup(const std::type_index& type, InstanceManagerBase* (*create)())
	{
		Store& s = store();
		std::lock_guard lock(s.mutex);
		if (auto found = s.instances.find(type); found != s.instances.end())
			return found->second.get();
		std::unique_ptr<InstanceManagerBase> made(create ? create() : nullptr);
		if (!made)
			return nullptr;
		InstanceManagerBase* result = made.get();
		s.instances.emplace(type, std::move(made));
		s.order.push_back(type);
		return result;
	}

	void InstanceManagerBase::releaseAll()
	{
		Store& s = store();
		std::lock_guard lock(s.mutex);
		for (auto it = s.order.rbegin(); it != s.order.rend(); ++it)
			s.instances.erase(*it);
		s.order.clear();
	}
}
