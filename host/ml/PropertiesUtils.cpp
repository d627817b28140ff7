#include "host/ml/PropertiesUtils.h"

#include "host/core/PropertyValue.h"
#include "host/core/StringUtils.h"

#include <vector>

namespace Kestrion::ML::detail
{
	bool readVec3OrVec2OrScalar(const Properties& properties, std::string_view key, Eigen::Vector3d& out, const Eigen::Vector3d& fill)
	{
		const std::optional<std::string> text = properties.paramText(key);
		if (!text)
			return false;
		std::vector<double> values;
		if (!PropertiesDetail::textToNumbers(*text, values) || values.empty() || values.size() > 3)
			return false;
		Eigen::Vector3d read = fill;
		for (size_t i = 0; i < values.size(); ++i)
			read[Eigen::Index(i)] = values[i];
		out = read;
		return true;
	}

	void setParamAttributes(Properties& properties, std::string_view key, std::string_view text)
	{
		std::vector<PropertiesDetail::Attribute> attributes;
		for (const std::string& pair : String::split(std::string(text), ",", false))
		{
			const size_t colon = pair.find(':');
			if (colon == std::string::npos)
				continue;
			attributes.emplace_back(String::trimCopy(pair.substr(0, colon)), String::trimCopy(pair.substr(colon + 1)));
		}
		if (!properties.hasParam(key))
			properties.setParamText(key, {});
		properties.setParamAttributes(key, std::move(attributes));
	}

	void copyFrom(Properties& target, const Properties& source)
	{
		for (const auto& entry : source.entries())
			target.setEntry(entry);
		for (const Properties* child : source.subPropertiesList())
			target.addSubProperties(std::make_unique<Properties>(*child));
	}
}
