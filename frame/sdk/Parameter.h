#pragma once
// One named, typed setting of a configurable object. Reading a configuration never fails: a
// missing or unreadable key leaves the value as it is, and an old name is read only when the
// current one is absent. Only real changes are announced; NaN always counts as one.
#include "host/core/Configurable.h"
#include "host/core/Log.h"
#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"
#include "host/core/SettingLimits.h"
#include "host/core/StringUtils.h"

#include <Eigen/Core>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Kestrion
{
	/// Which integers name an enumerator of E. By default an enumeration parameter with a "keys"
	/// attribute accepts the numbers it lists, one with only "values" accepts 0 to count - 1, and
	/// one with neither accepts every integer; a class whose enumerators are not 0..n-1
	/// specialises this.
	template <class E>
	struct EnumValidity
	{
		static std::optional<bool> isValid(int) { return std::nullopt; }
	};

	namespace ParameterDetail
	{
		template <class T>
		struct StoredAs
		{
			using type = T;
		};
		template <class T>
			requires std::is_enum_v<T>
		struct StoredAs<T>
		{
			using type = int;
		};

		/// A value-initialised temporary; Eigen leaves its storage uninitialised otherwise.
		template <class T>
		T blank()
		{
			if constexpr (std::is_base_of_v<Eigen::MatrixBase<T>, T>)
				return T::Zero();
			else
				return T{};
		}

		template <class T>
		bool isChange(const T& a, const T& b)
		{
			// Element-wise inequality: NaN is unequal to itself, so NaN always counts as a change.
			if constexpr (std::is_base_of_v<Eigen::MatrixBase<T>, T>)
				return (a.array() != b.array()).any();
			else
				return !(a == b);
		}

		/// Bound text for "min" and "max": six decimals as the display expects, unless that loses the
		/// value (tiny bounds would print as 0.000000), then the shortest exact form.
		template <class N>
		std::string boundText(N v)
		{
			if constexpr (std::is_floating_point_v<N>)
			{
				char buf[64];
				std::snprintf(buf, sizeof(buf), "%f", double(v));
				N back{};
				auto r = std::from_chars(buf, buf + std::char_traits<char>::length(buf), back);
				if (r.ec == std::errc() && back == v)
					return buf;
				auto w = std::to_chars(buf, buf + sizeof(buf), v);
				return std::string(buf, w.ptr);
			}
			else
				return std::to_string(v);
		}
	}

	template <class T>
	class Parameter : public ParameterBase
	{
		using Stored = typename ParameterDetail::StoredAs<T>::type;

	public:
		using ValueType = T;

		template <class U>
			requires std::is_constructible_v<T, U&&>
		Parameter(std::string name, U&& initial, Configurable* owner)
			: ParameterBase(std::move(name))
			, m_value(std::forward<U>(initial))
			, m_default(m_value)
		{
			if (owner)
				owner->registerParameter(this);
		}

		template <class U>
			requires std::is_constructible_v<T, U&&>
		Parameter(std::string name, U&& initial)
			: Parameter(std::move(name), std::forward<U>(initial), nullptr)
		{
		}

		Parameter(const Parameter& other)
			: ParameterBase(other.name())
			, m_value()
			, m_default()
		{
			setParentFromCopy(other);
			m_deprecatedNames = other.m_deprecatedNames;
			*this = other;
		}

		Parameter(Parameter&& other) noexcept
			: ParameterBase(other.name())
			, m_value()
			, m_default()
		{
			setParentFromCopy(other);
			m_deprecatedNames = other.m_deprecatedNames;
			*this = std::move(other);
		}

		Parameter& operator=(const Parameter& other)
		{
			if (this == &other)
				return *this;
			m_attributes = other.m_attributes;
			m_type = other.m_type;
			m_value = other.m_value;
			m_default = other.m_default;
			signalValueChanged.emitSignal();
			return *this;
		}

		Parameter& operator=(Parameter&& other) noexcept
		{
			if (this == &other)
				return *this;
			m_attributes = std::move(other.m_attributes);
			other.m_attributes.clear();
			m_type = other.m_type;
			m_value = std::move(other.m_value);
			m_default = std::move(other.m_default);
			signalValueChanged.emitSignal();
			return *this;
		}

		~Parameter() override
		{
			if (owner())
				owner()->unregisterParameter(this);
		}

		/// Assigns; emits only when the value really changed.
		template <class U>
		void setValue(U&& value)
		{
			if constexpr (std::is_base_of_v<Eigen::EigenBase<std::decay_t<U>>, std::decay_t<U>> && !std::is_same_v<std::decay_t<U>, T>)
			{
				T evaluated = value;
				setValue(std::move(evaluated));
			}
			else
			{
				const bool changed = ParameterDetail::isChange<T>(m_value, static_cast<const T&>(value));
				m_value = std::forward<U>(value);
				if (changed)
					signalValueChanged.emitSignal();
			}
		}

		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			Stored read = ParameterDetail::blank<Stored>();
			if (properties->param(name(), read))
			{
				take(read);
				return;
			}
			for (const auto& old : m_deprecatedNames)
			{
				read = ParameterDetail::blank<Stored>();
				if (properties->param(old, read))
				{
					take(read);
					Log::logLazy(Log::Warning, "Core.Parameter", [&] { return "Using deprecated parameter name '" + old + "'. Please use: '" + name() + "' instead."; });
					return;
				}
			}
		}

		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			if (m_default)
				properties->setParam(name(), stored(m_value), stored(*m_default));
			else
				properties->setParam(name(), stored(m_value));
			if (m_type != PropertiesDetail::Undefined)
				properties->setParamType(name(), m_type);
			std::vector<PropertiesDetail::Attribute> list;
			for (const auto& [k, v] : m_attributes)
				list.emplace_back(k, v);
			properties->setParamAttributes(name(), std::move(list));
		}

		/// Sets the "min" and "max" attributes; the value is not clamped.
		void setRange(T lower, T upper)
			requires std::is_arithmetic_v<T>
		{
			setAttribute("min", ParameterDetail::boundText(lower));
			setAttribute("max", ParameterDetail::boundText(upper));
		}

		/// Hard limits: the host refuses to run with a value outside [lower, upper], or with NaN or
		/// an infinity (SettingLimits). They show as "min" and "max" as setRange's do.
		void setLimits(T lower, T upper)
			requires std::is_arithmetic_v<T>
		{
			setLimitAttributes(ParameterDetail::boundText(lower), ParameterDetail::boundText(upper), false);
		}
		/// A hard lower limit alone; with `exclusive` the bound itself is refused too (a thickness
		/// or a spacing must be greater than 0).
		void setMinimum(T lower, bool exclusive = false)
			requires std::is_arithmetic_v<T>
		{
			setLimitAttributes(ParameterDetail::boundText(lower), std::nullopt, exclusive);
		}
		/// A hard lower limit of every component of a vector setting.
		template <class S>
		void setComponentMinimum(S lower, bool exclusive = false)
			requires std::is_base_of_v<Eigen::MatrixBase<T>, T>
		{
			setLimitAttributes(ParameterDetail::boundText(lower), std::nullopt, exclusive);
		}

		const T& value() const { return m_value; }
		operator const T&() const { return m_value; }
		const T* operator->() const { return &m_value; }
		const std::optional<T>& defaultValue() const { return m_default; }
		void setType(PropertiesDetail::ParamType type) { m_type = type; }
		PropertiesDetail::ParamType type() const { return m_type; }

	private:
		void setLimitAttributes(std::optional<std::string> lower, std::optional<std::string> upper, bool exclusive)
		{
			for (const char* key : {"min", "max", "minExclusive", "limits"})
				m_attributes.erase(key);
			for (auto& a : SettingLimits::attributes(lower, upper, exclusive))
				m_attributes[a.key] = a.value;
		}

		static Stored stored(const T& v)
		{
			if constexpr (std::is_enum_v<T>)
				return static_cast<int>(v);
			else
				return v;
		}

		void take(Stored& read)
		{
			if constexpr (std::is_enum_v<T>)
			{
				if (!enumeratorExists(read))
				{
					Log::logLazy(Log::Warning, "Core.Parameter", [&] {
						return "Ignoring value " + std::to_string(read) + " of parameter '" + name() + "': no such choice.";
					});
					return;
				}
				setValue(static_cast<T>(read));
			}
			else
				setValue(std::move(read));
		}

		bool enumeratorExists(int v) const
		{
			if (auto known = EnumValidity<T>::isValid(v))
				return *known;
			// A choice list with "keys" names the stored number of each choice, which need not be
			// its position: a list that leaves choices out keeps the numbers of the others.
			if (auto keys = m_attributes.find("keys"); keys != m_attributes.end())
			{
				for (const auto& key : String::split(keys->second, ",", false))
				{
					int number = 0;
					const std::string text = String::trimCopy(key);
					const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
					if (ec == std::errc() && end == text.data() + text.size() && number == v)
						return true;
				}
				return false;
			}
			auto it = m_attributes.find("values");
			if (it == m_attributes.end())
				return true;
			auto names = String::split(it->second, ",", false);
			return v >= 0 && size_t(v) < names.size();
		}

		T m_value;
		std::optional<T> m_default;
		PropertiesDetail::ParamType m_type = PropertiesDetail::Undefined;
	};
}
