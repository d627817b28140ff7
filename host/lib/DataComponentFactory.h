#pragma once
// Creates data components by id, for loading saved components. Plug-ins register their creators
// at start-up and must unregister them before they are unloaded: a creator is code of the plug-in.
#include "host/lib/DataComponent.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrion
{
	class DataComponentFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

		static DataComponentFactory& get();

		/// Registers a creator; an empty id or creator, or an id already registered, is refused
		/// with a warning (category "DataComponentFactory") and the present creator kept.
		bool registerComponent(const std::string& id, Creator creator);
		template <class T>
		bool registerComponent(const std::string& id)
		{
			return registerComponent(id, [] { return std::make_unique<T>(); });
		}
		/// False when the id was not registered.
		bool unregisterComponent(const std::string& id);
		bool isRegistered(const std::string& id) const;
		/// Registered ids in byte-wise order.
		std::vector<std::string> ids() const;
		/// A new component, or null for an unknown id.
		std::unique_ptr<DataComponentBase> create(const std::string& id) const;

	private:
		DataComponentFactory() = default;
		mutable std::mutex m_mutex;
		std::map<std::string, Creator> m_creators;
	};
}
