#include "host/gl/AbstractInclude.h"

#include <cctype>
#include <functional>
#include <set>

namespace Kestrion::GL
{
	namespace
	{
		bool isIdentifierChar(char c)
		{
			return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
		}
	}

	AbstractInclude::~AbstractInclude() = default;

	std::string assembleIncludes(const std::vector<const AbstractInclude*>& includes)
	{
		std::string code;
		std::set<std::string> seen;
		std::function<void(const AbstractInclude*)> add = [&](const AbstractInclude* include) {
			if (!include)
				return;
			std::string fingerprint = include->fingerprint();
			if (seen.count(fingerprint))
				return;
			// Marked before the dependencies so that a dependency cycle cannot recurse forever.
			seen.insert(std::move(fingerprint));
			for (const AbstractInclude* dependency : include->dependentIncludes())
				add(dependency);
			code += include->includeCode();
			if (!code.empty() && code.back() != '\n')
				code += '\n';
		};
		for (const AbstractInclude* include : includes)
			add(include);
		return code;
	}

	std::string substituteIdentifiers(const std::string& code, const std::string& baseText, const std::string& name, Flags<ShaderTextReplacement> flags)
	{
		if (baseText.empty())
			return code;
		const bool whole = flags.testFlag(ShaderTextReplacement::WholeIdentifier);
		std::string out;
		out.reserve(code.size());
		size_t i = 0;
		while (i < code.size())
		{
			if (!isIdentifierChar(code[i]))
			{
				out += code[i++];
				continue;
			}
			size_t end = i;
			while (end < code.size() && isIdentifierChar(code[end]))
				++end;
			const std::string_view identifier(code.data() + i, end - i);
			const bool starts = identifier.substr(0, baseText.size()) == baseText;
			if (starts && (!whole || identifier.size() == baseText.size()))
				out.append(name).append(identifier.substr(baseText.size()));
			else
				out.append(identifier);
			i = end;
		}
		return out;
	}

	MultiAbstractIncludeBase::MultiAbstractIncludeBase(const AbstractInclude* include, std::string baseText, std::string name, Flags<ShaderTextReplacement> flags)
		: m_sourceInclude(include)
		, m_baseText(std::move(baseText))
		, m_name(std::move(name))
		, m_flags(flags)
	{
	}

	MultiAbstractIncludeBase::~MultiAbstractIncludeBase() = default;

	bool MultiAbstractIncludeBase::isPart(const AbstractInclude* dependency) const
	{
		const auto* instance = dynamic_cast<const MultiAbstractIncludeBase*>(dependency);
		return instance && !m_baseText.empty() && instance->name().starts_with(m_baseText);
	}

	std::string MultiAbstractIncludeBase::includeCodeSubstitution() const
	{
		if (!m_sourceInclude)
			return {};
		std::string code;
		for (const AbstractInclude* dependency : m_sourceInclude->dependentIncludes())
		{
			if (!isPart(dependency))
				continue;
			code += substituteIdentifiers(dependency->includeCode(), m_baseText, m_name, m_flags);
			if (!code.empty() && code.back() != '\n')
				code += '\n';
		}
		return code + substituteIdentifiers(m_sourceInclude->includeCode(), m_baseText, m_name, m_flags);
	}

	std::vector<const AbstractInclude*> MultiAbstractIncludeBase::dependentIncludes() const
	{
		if (!m_sourceInclude)
			return {};
		std::vector<const AbstractInclude*> result;
		for (const AbstractInclude* dependency : m_sourceInclude->dependentIncludes())
		{
			if (!isPart(dependency))
				result.push_back(dependency);
			else
				for (const AbstractInclude* below : dependency->dependentIncludes())
					result.push_back(below);
		}
		return result;
	}

	std::string MultiAbstractIncludeBase::fingerprint() const
	{
		return includeCodeSubstitution();
	}
}
