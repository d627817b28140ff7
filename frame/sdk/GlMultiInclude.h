#pragma once
// Multi-includable shader includes: an include T that derives from AbstractInclude and from
// MultiIncludable<T, Args...> hands out any number of named instances of itself, each entering a
// program under its own name and setting its uniforms through T under that name. Instances are
// shared with the code that asked for them; the includable keeps weak references only, and when
// it is destroyed it marks the instances still alive as invalid instead of leaving them pointing
// at a destroyed include.
#include "host/core/Log.h"
#include "host/gl/AbstractInclude.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion::GL
{
	class Program;

	template <class T, class... Args>
	class MultiAbstractInclude;

	template <class T, class... Args>
	class MultiIncludable
	{
	public:
		/// Sets the uniforms of the instance called `name` on `program`.
		virtual bool setIncludeArguments(Program& program, const std::string& name, Args... args) = 0;

		virtual ~MultiIncludable()
		{
			for (const auto& weak : m_instances)
			{
				if (auto instance = weak.lock())
					instance->invalidate();
			}
		}
		MultiIncludable(const MultiIncludable&) = delete;
		MultiIncludable& operator=(const MultiIncludable&) = delete;

		/// A new instance of the include called `name`.
		std::shared_ptr<MultiAbstractInclude<T, Args...>> createMultiInclude(const std::string& name)
		{
			auto instance = std::make_shared<MultiAbstractInclude<T, Args...>>(m_include, m_baseText, name, m_flags);
			m_instances.push_back(instance);
			return instance;
		}

	protected:
		/// `include` is the include this includable is part of (T's own AbstractInclude base).
		MultiIncludable(AbstractInclude* include, std::string baseText, Flags<ShaderTextReplacement> flags = {})
			: m_include(include)
			, m_baseText(std::move(baseText))
			, m_flags(flags)
		{
		}

	private:
		AbstractInclude* m_include;
		std::string m_baseText;
		Flags<ShaderTextReplacement> m_flags;
		std::vector<std::weak_ptr<MultiAbstractIncludeBase>> m_instances;
	};

	template <class T, class... Args>
	class MultiAbstractInclude : public MultiAbstractIncludeBase
	{
	public:
		MultiAbstractInclude(AbstractInclude* include, std::string baseText, std::string name, Flags<ShaderTextReplacement> flags)
			: MultiAbstractIncludeBase(include, std::move(baseText), std::move(name), flags)
		{
		}

		/// Lets the source include set its uniforms for this instance's name; false (and a debug
		/// line) once the source include is gone.
		bool setIncludeArguments(Program& program, Args... args)
		{
			if (!sourceInclude())
			{
				Log::log(Log::Debug, "GL.MultiAbstractInclude", "Called setIncludeArguments() on an invalid include.");
				return false;
			}
			// The source include is T's AbstractInclude base (see MultiIncludable's constructor).
			T* include = static_cast<T*>(const_cast<AbstractInclude*>(sourceInclude()));
			return static_cast<MultiIncludable<T, Args...>*>(include)->setIncludeArguments(program, name(), args...);
		}
	};
}
