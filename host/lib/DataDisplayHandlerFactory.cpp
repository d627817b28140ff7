#include "host/lib/DataDisplayHandlerFactory.h"

namespace Kestrion
{
	DataDisplayHandlerFactory& DataDisplayHandlerFactory::get()
	{
		static DataDisplayHandlerFactory factory;
		return factory;
	}

	bool DataDisplayHandlerFactory::registerHandler(const std::string& id, Creator creator) { return creator && m_creators.add(id, std::move(creator)); }

	DataDisplayHandler* DataDisplayHandlerFactory::create(const std::string& id) const
	{
		const Creator* creator = m_creators.find(id);
		return creator ? (*creator)() : nullptr;
	}
}
