#include "registration/XRay2D3DRegistrationInitialization.h"

#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"

#include <string>
#include <utility>

namespace Kestrion::CT
{
	namespace
	{
		/// "Block/key" split at the first "/"; no block for a plain name.
		std::pair<std::string, std::string> splitName(const std::string& name)
		{
			const size_t slash = name.find('/');
			if (slash == std::string::npos)
				return {std::string(), name};
			return {name.substr(0, slash), name.substr(slash + 1)};
		}
	}

	void XRay2D3DRegistrationInitialization::configureBlockParameters(const Properties* p)
	{
		if (!p)
			return;
		for (ParameterBase* parameter : parameters())
		{
			const auto [block, key] = splitName(parameter->name());
			if (block.empty())
			{
				parameter->configure(p);
				continue;
			}
			const Properties* sub = p->subProperties(block);
			const PropertiesDetail::Entry* entry = sub ? sub->entry(key) : nullptr;
			if (!entry)
				continue;
			Properties flat;
			PropertiesDetail::Entry renamed = *entry;
			renamed.name = parameter->name();
			flat.setEntry(renamed);
			parameter->configure(&flat);
		}
	}

	void XRay2D3DRegistrationInitialization::blockParameterConfiguration(Properties* p) const
	{
		if (!p)
			return;
		for (const ParameterBase* parameter : parameters())
		{
			Properties flat;
			parameter->configuration(&flat);
			const auto [block, key] = splitName(parameter->name());
			Properties* target = block.empty() ? p : p->subProperties(block, true);
			for (PropertiesDetail::Entry entry : flat.entries())
			{
				entry.name = key;
				target->setEntry(entry);
			}
		}
	}
}
