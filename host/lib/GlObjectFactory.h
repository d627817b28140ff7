#pragma once
// GL objects that libraries add to the views: each entry says whether it applies to a data object
// and the GL objects already shown for it, and creates the new object.
#include "host/core/PluginNamedRegistry.h"

#include <functional>
#include <string>
#include <vector>

namespace Kestrion
{
	class Data;
	class GlObject;

	class GlObjectFactory
	{
	public:
		/// Returns a new object owned by the caller; called only where `Applies` holds.
		using Create = std::function<GlObject*(const std::vector<GlObject*>& objects, Data* data)>;
		using Applies = std::function<bool(const std::vector<GlObject*>& objects, const Data* data)>;

		static GlObjectFactory& get();

		/// A second registration of a name is refused (false); the first one stays.
		bool registerObject(const std::string& name, Create create, Applies applies);
		/// Names of the entries that apply, in registration order.
		std::vector<std::string> applicableObjects(const std::vector<GlObject*>& objects, const Data* data) const;
		/// A new object of that name, or null when the name is unknown or does not apply.
		GlObject* create(const std::string& name, const std::vector<GlObject*>& objects, Data* data) const;
		std::vector<std::string> names() const { return m_entries.names(); }

	private:
		struct Functions
		{
			Create create;
			Applies applies;
		};
		PluginNamedRegistry<Functions> m_entries{"GL objects", "GlObjectFactory"};
	};
}
