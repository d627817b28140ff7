#include "geometry/GeometryTagger.h"

namespace Kestrion::CT
{
	namespace
	{
		bool isArrayName(const std::string& name) { return name.size() > 2 && name.ends_with("[]"); }
	}

	GeometryTagger::GeometryTagger(const SharedImageSet& set, int id)
		: m_set(set)
		, m_prefix("ConeBeamGeometry" + std::to_string(id))
	{
	}

	void GeometryTagger::addUniform(const std::string& name, const std::string& type, UniformSetter setter) const
	{
		m_uniformTypes[name] = type;
		m_uniformSetters[name] = std::move(setter);
	}

	void GeometryTagger::addVariable(const std::string& name, const std::string& type, VariableGenerator generator) const
	{
		m_variableGenerators[name] = std::move(generator);
		m_variableTypes[name] = type;
	}

	void GeometryTagger::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		std::string lines;
		for (const auto& [name, type] : m_uniformTypes)
		{
			std::string declared = name;
			if (isArrayName(name))
			{
				declared.pop_back();
				declared += std::to_string(indices.size()) + "]";
			}
			lines += "uniform " + type + " " + prefix + m_prefix + declared + ";\n";
		}
		out += lines;
	}

	void GeometryTagger::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		for (const auto& [name, type] : m_variableTypes)
			out += type + " " + m_prefix + name + " = " + m_variableGenerators.at(name)(m_prefix, prefix, indices) + ";\n";
	}

	bool GeometryTagger::setArguments(ImageMath::UniformSink& program, const std::string& prefix, const std::vector<int>& indices) const
	{
		const std::string base = prefix + m_prefix;
		for (const auto& [name, setter] : m_uniformSetters)
			setter(program, m_set, base + name, indices);
		return true;
	}
}
