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

	std::string MultiAbstractIncludeBase::includeCodeSubstitution() const
	{
		if (!m_sourceInclude)
			return {};
		return substituteIdentifiers(m_sourceInclude->includeCode(), m_baseText, m_name, m_flags);
	}

	std::vector<const AbstractInclude*> MultiAbstractIncludeBase::dependentIncludes() const
	{
		if (!m_sourceInclude)
			return {};
		return m_sourceInclude->dependentIncludes();
	}

	std::string MultiAbstractIncludeBase::fingerprint() const
	{
		return includeCodeSubstitution();
	}
}
