#pragma once
// Creates data components by id, for loading saved components. Plug-ins register their creators
// at start-up. A creator is code of the plug-in, so every entry is stamped with the plug-in whose
// `init` made it and dropped when the host retires that plug-in (see PluginRegistrations.h).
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
		DataComponentFactory();
		~DataComponentFactory();
		void dropOwner(const std::string& owner);
		size_t countOwner(const std::string& owner) const;

		struct Entry
		{
			std::string owner;
			Creator creator;
		};
		mutable std::mutex m_mutex;
		std::map<std::string, Entry> m_creators;
		int m_registryHandle = 0;
	};
}
