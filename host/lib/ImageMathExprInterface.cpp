#include "host/lib/ImageMathExprInterface.h"

#include "host/core/StringUtils.h"

#include <cctype>

namespace Kestrion::ImageMath::internal
{
	void GlExprInterface::setMagFilterRecursive(MagFilter filter)
	{
		setMagFilter(filter);
		for (GlExprInterface* child : children())
			child->setMagFilterRecursive(filter);
	}

	void tagAndAssignNamesHelper(const GlExprInterface& node, const std::string& prefix)
	{
		TaggingMap tags;
		CounterMap counters;
		node.tagAndAssignNames(tags, counters, prefix);
	}

	void GlForwardingBase::tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		for (const GlExprInterface* child : children())
			child->tagAndAssignNames(tags, counters, prefix);
	}

	void GlForwardingBase::getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const
	{
		for (const GlExprInterface* child : children())
			child->getUniformDefinitionList(text, indices, prefix);
	}

	void GlForwardingBase::getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const
	{
		for (const GlExprInterface* child : children())
			child->getVariableDefinitionList(text, indices, prefix);
	}

	int GlForwardingBase::setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const
	{
		int count = 0;
		for (const GlExprInterface* child : children())
			count += child->setArguments(program, indices, prefix);
		return count;
	}

	void LeafName::assign(TaggingMap& tags, CounterMap& counters, const std::string& prefix, const TaggingIndex& index,
	                      std::type_index counterKey, const std::string& stem)
	{
		taggingPrefix = prefix;
		if (auto found = tags.find(index); found != tags.end())
		{
			name = *found->second;
			declaresUniform = false;
			return;
		}
		declaresUniform = true;
		const int k = counters[counterKey]++;
		name = prefix + stem + std::to_string(k);
		tags[index] = &name;
	}

	std::string LeafName::uniformName(const std::string& prefix) const
	{
		if (!taggingPrefix.empty())
			return String::replaceAllCopy(name, taggingPrefix, prefix);
		return prefix + name;
	}

	std::string cleanTypeName(const char* typeIdName)
	{
		std::string name(typeIdName);
		if (!name.empty() && name.front() == '*')
			name.erase(0, 1);
		std::erase_if(name, [](unsigned char ch) { return std::isspace(ch) != 0; });
		return name;
	}

	std::string glslFloatType(int channels)
	{
		if (channels == 1)
			return "float";
		if (channels >= 2 && channels <= 4)
			return "vec" + std::to_string(channels);
		return {};
	}
}
