#include "host/ml/OperationFactory.h"

namespace Kestrion::ML
{
	bool OperationFactory::registerType(const std::string& name, Builder builder) { return builder && m_builders.add(name, std::move(builder)); }

	std::unique_ptr<Operation> OperationFactory::create(const std::string& name, const std::optional<Properties>& properties) const
	{
		const Builder* builder = m_builders.find(name);
		return builder ? (*builder)(properties) : nullptr;
	}

	OperationFactory& getCppOperationFactory()
	{
		static OperationFactory factory;
		return factory;
	}
}
