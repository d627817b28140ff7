/*
 * Supplies the constant leaves of an expression tree, either one number or one number per channel.
 * Each leaf joins a GLSL side, which names, declares and sets a uniform, with a CPU side, which
 * returns the value directly or through a small kernel for the assignment loops. Names must be
 * assigned before shader text is built or uniforms are set, since both read the stored name. A
 * reference constant stores the address of the caller's variable and reads it at each use.
 */
#pragma once
// Constant leaves. On the CPU a constant is its value; in GLSL every distinct constant is one
// uniform ("escalard0", ...) so that changing a number does not change the shader text.
#include "imagemath/ExprBaseTpl.h"

#include <array>
#include <string>
#include <typeinfo>
#include <vector>

namespace Kestrion::ImageMath
{
	namespace internal
	{
		// References and const are stripped first, so double& maps to Double like double itself;
		// whatever is neither int nor float also ends there.
		template <class T>
		constexpr PixelType scalarPixelType()
		{
			using V = std::remove_cvref_t<T>;
			if constexpr (std::is_same_v<V, int>)
				return PixelType::Int;
			else if constexpr (std::is_same_v<V, float>)
				return PixelType::Float;
			else
				return PixelType::Double;
		}

		/// Declaration and setting shared by both constant kinds.
		class ConstantGlBase : public GlPlainLeafBase
		{
		public:
			std::string evalString(bool tag) const override
			{
				// With tag set, this leaf acts as the root of the naming pass; inside a larger
				// tree that was already named it is asked with false.
				if (tag)
					tagAndAssignNamesHelper(*this, "");
				return m_name.name;
			}
			void getUniformDefinitionList(std::string& text, std::vector<int>&, const std::string&) const override
			{
				// A leaf whose name declares no uniform adds nothing here but still returns its
				// name in the expression text.
				if (m_name.declaresUniform)
					text += "uniform " + glslType() + " " + m_name.name + ";\n";
			}
			const std::string& name() const { return m_name.name; }
			bool declaresUniform() const { return m_name.declaresUniform; }

		protected:
			virtual std::string glslType() const = 0;
			// Mutable because naming runs through const methods. Declaration, text and argument
			// setting all depend on it.
			mutable LeafName m_name;
		};

		template <class T>
		class ScalarGl : public ConstantGlBase
		{
		public:
			using Value = std::remove_cvref_t<T>;
			static constexpr bool kIsReference = std::is_reference_v<T>;

			void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override
			{
				// The tag is the address of the value. Two reference constants over one variable
				// therefore carry the same tag, while a constant held by value is tagged by its
				// own node's storage. Value drops the reference, so double and double& use the
				// same type key.
				m_name.assign(tags, counters, prefix, TaggingIndex{valueAddress()}, typeid(ScalarGl<Value>),
				              "scalar" + cleanTypeName(typeid(Value).name()));
			}
			int setArguments(UniformSink& program, std::vector<int>&, const std::string& prefix) const override
			{
				// The return value counts the uniforms set, so a leaf that declares none reports
				// 0.
				if (!m_name.declaresUniform)
					return 0;
				// The value is fetched at this moment, so a changed caller's variable reaches the
				// shader at the next call, with the text unchanged.
				program.setArgument(m_name.uniformName(prefix), value());
				return 1;
			}
			Value value() const
			{
				if constexpr (kIsReference)
					return *m_value;
				else
					return m_value;
			}

		protected:
			// A double is declared as float in the shader, so the GPU may work with less precision
			// than the CPU's eval.
			std::string glslType() const override { return std::is_same_v<Value, int> ? "int" : "float"; }
			const void* valueAddress() const
			{
				if constexpr (kIsReference)
					return m_value;
				else
					return &m_value;
			}
			// Holds a pointer for a reference constant and the number itself otherwise. The
			// pointer is null until the Scalar constructor sets it.
			std::conditional_t<kIsReference, const Value*, Value> m_value{};
		};

		template <class T, int N>
		class ChannelWiseScalarGl : public ConstantGlBase
		{
		public:
			void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override
			{
				// The type key uses -1 whatever N is, so fixed and run-time counts of one element
				// type share it.
				m_name.assign(tags, counters, prefix, TaggingIndex{m_values.data()}, typeid(ChannelWiseScalarGl<T, -1>),
				              "channelWiseScalar" + cleanTypeName(typeid(T).name()));
			}
			int setArguments(UniformSink& program, std::vector<int>&, const std::string& prefix) const override
			{
				if (!m_name.declaresUniform)
					return 0;
				const std::string n = m_name.uniformName(prefix);
				const int count = channels();
				// A single channel is sent as a plain float, also when the count was only fixed at
				// run time.
				if (count == 1)
					program.setArgument(n, static_cast<float>(m_values[0]));
				else if constexpr (std::is_same_v<T, double> && N != -1)
				{
					// The second branch reads three values, so a fixed count of doubles has to be
					// 2 or 3 here.
					if constexpr (N == 2)
						program.setArgument(n, Eigen::Vector2d(m_values[0], m_values[1]));
					else
						program.setArgument(n, Eigen::Vector3d(m_values[0], m_values[1], m_values[2]));
				}
				else
					program.setArgument(n, std::vector<float>(m_values.begin(), m_values.end()));
				// One uniform, however many channels it carries.
				return 1;
			}
			int channels() const { return static_cast<int>(m_values.size()); }

		protected:
			// Float types are declared for int values too, which matches the conversion to float
			// in setArguments.
			std::string glslType() const override { return glslFloatType(channels()); }
			// Both alternatives are named even when the vector is chosen, so the array size falls
			// back to 1 for N = -1, which would not be a valid size.
			std::conditional_t<N == -1, std::vector<T>, std::array<T, (N > 0 ? N : 1)>> m_values{};
		};
	}

	namespace internal
	{
		/// Assignment-loop kernel of a constant (see cpuKernelOf): the value, or where a caller's
		/// variable is read, its address.
		template <class Stored>
		struct ConstantKernel
		{
			Stored value;
			double eval(std::int64_t, const Position&) const
			{
				// A pointer is followed for each pixel, so the caller's variable must stay alive,
				// and should not change, while the loop runs.
				if constexpr (std::is_pointer_v<Stored>)
					return static_cast<double>(*value);
				else
					return static_cast<double>(value);
			}
		};
		/// Kernel of a per-channel constant: the source node's values.
		template <class T>
		struct ChannelConstantKernel
		{
			// Borrowed from the node, which must outlive the kernel.
			const T* values;
			double eval(std::int64_t, const Position& p) const { return static_cast<double>(values[static_cast<size_t>(p.c)]); }
		};
	}

	/// A constant: int, float, double, or double& (a caller's variable read whenever the value
	/// is needed, so it can change between evaluations without rebuilding the tree).
	template <class T>
	class Scalar : public ExprBaseTpl<Scalar<T>>, public ExprInterface, public internal::ScalarGl<T>
	{
	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = 0;

		// For double& the address of the argument is kept, so pass a variable that outlives this
		// node and its copies; a temporary would be gone after the call.
		explicit Scalar(std::conditional_t<std::is_reference_v<T>, const double&, T> value)
		{
			// The base class depends on T, so m_value is only found through this->.
			if constexpr (std::is_reference_v<T>)
				this->m_value = &value;
			else
				this->m_value = value;
		}

		ImageDescriptor imgDesc() const override { return ImageDescriptor(internal::scalarPixelType<T>(), 1, 1, 1, 1); }
		// A constant holds no image, so code that needs at least one entry per operand must raise
		// this, as ResampleTpl does.
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return FollowData; }

		// The same constant serves every frame; a copy of a reference constant still points to the
		// same variable.
		Scalar convertToSharedImgExpr(int) const { return *this; }
		template <class U>
		Scalar convertToMemImgExpr() const
		{
			return *this;
		}
		template <class U>
		auto cpuKernel() const
		{
			// The declared type of m_value selects the kernel: a pointer for double&, otherwise a
			// copy of the number that no longer needs the node. The pixel type U plays no part.
			return internal::ConstantKernel<decltype(this->m_value)>{this->m_value};
		}
		double eval(std::int64_t, const internal::Position&) const { return static_cast<double>(this->value()); }
	};

	/// One constant per channel: N = 2, 3, or -1 for a count fixed at run time.
	template <class T, int N>
	class ChannelWiseScalar : public ExprBaseTpl<ChannelWiseScalar<T, N>>, public ExprInterface, public internal::ChannelWiseScalarGl<T, N>
	{
	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = 0;

		template <class Values>
		explicit ChannelWiseScalar(const Values& values)
		{
			// A run-time count takes over the whole range, while a fixed count reads exactly N
			// entries, so the source must have at least that many.
			if constexpr (N == -1)
				this->m_values.assign(values.begin(), values.end());
			else
				for (int k = 0; k < N; ++k)
					this->m_values[k] = static_cast<T>(values[k]);
		}

		ImageDescriptor imgDesc() const override { return ImageDescriptor(internal::scalarPixelType<T>(), 1, 1, 1, this->channels()); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return FollowData; }

		ChannelWiseScalar convertToSharedImgExpr(int) const { return *this; }
		template <class U>
		ChannelWiseScalar convertToMemImgExpr() const
		{
			return *this;
		}
		template <class U>
		auto cpuKernel() const
		{
			// Unlike the kernel of a single constant, this one points into the node's own storage,
			// so it must not be used after the node is destroyed or moved.
			return internal::ChannelConstantKernel<T>{this->m_values.data()};
		}
		// The channel picks the value without a range check: with values 0.5 and 2, channel 1
		// gives 2, and channel 2 must not be asked for.
		double eval(std::int64_t, const internal::Position& p) const { return static_cast<double>(this->m_values[static_cast<size_t>(p.c)]); }
	};
}
