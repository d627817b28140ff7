#pragma once
// Masks and expressions: a mask leaf turns a host mask applied to an operand into an expression
// value (membership per pixel); an operand mask turns an expression over the pixel value (its
// StashVariable leaves) into a host mask.
#include "host/gl/GlExpr.h"
#include "host/gl/GlMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImageMathNodes.h"
#include "imagemath/Array.h"
#include "imagemath/Coordinates.h"
#include "imagemath/ExprBaseTpl.h"
#include "imagemath/Leaves.h"
#include "imagemath/Stash.h"

#include <mutex>

namespace Kestrion::ImageMath
{
	namespace internal
	{
		/// GL side of mask leaves: a call of the mask's GL function (its instance enters the shader
		/// under the leaf's name) with the operand's value and the pixel position. A leaf whose
		/// operand has a size reads the position from the texture coordinate; over a stash variable
		/// (inside an operand mask) it takes the position the enclosing mask was asked about.
		class MaskLeafGl : public GlExprInterface
		{
		public:
			std::string evalString(bool tag) const override
			{
				if (tag)
					tagAndAssignNamesHelper(*this, "");
				const Mask* m = leafMask();
				if (!m)
					return "0.0";
				if (!m->glMask())
					return m_name.name; // no GL form: such trees run on the CPU
				// Channels the operand lacks are 0, as on the CPU (a vec4 of one float would repeat it).
				static const char* padding[] = {"", ", 0.0, 0.0, 0.0", ", 0.0, 0.0", ", 0.0", ""};
				const int channels = std::clamp(operandChannels(), 1, 4);
				const std::string value = "vec4(" + glslFloatType(channels) + "(" + leafOperand().evalString(false) + ")" + padding[channels] + ")";
				const std::string& n = m_name.name;
				const std::string position =
				    hasSize() ? "ivec3(clamp(floor(kestrionTexCoord * " + n + "LeafSize), vec3(0.0), " + n + "LeafSize - 1.0))" : "kestrionMaskPosition";
				return n + "Value(" + position + ", " + value + ")";
			}
			void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override
			{
				m_name.assign(tags, counters, prefix, TaggingIndex{this}, typeid(MaskLeafGl), "mask");
				leafOperand().tagAndAssignNames(tags, counters, prefix);
			}
			void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override
			{
				leafOperand().getUniformDefinitionList(text, indices, prefix);
				const Mask* m = leafMask();
				if (!m || !m->glMask())
					return;
				if (hasSize())
					text += "uniform vec3 " + m_name.name + "LeafSize;\n";
				text += m->glMask()->instanceCode(m_name.name);
			}
			void getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override
			{
				leafOperand().getVariableDefinitionList(text, indices, prefix);
			}
			int setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const override
			{
				int count = leafOperand().setArguments(program, indices, prefix);
				const Mask* m = leafMask();
				if (!m || !m->glMask())
					return count;
				const std::string n = m_name.uniformName(prefix);
				if (hasSize())
				{
					const ImageDescriptor d = leafOperand().exprInterface()->imgDesc();
					program.setArgument(n + "LeafSize", Eigen::Vector3d(d.width, d.height, d.slices));
					++count;
				}
				return count + m->glMask()->setIncludeArguments(program, n);
			}

		protected:
			MaskLeafGl() = default;
			/// Copies start unnamed: names are assigned at the next tagging.
			MaskLeafGl(const MaskLeafGl&) {}
			MaskLeafGl& operator=(const MaskLeafGl&) { return *this; }

			virtual const Mask* leafMask() const = 0;
			virtual const GlExprInterface& leafOperand() const = 0;
			virtual int operandChannels() const = 0;

		private:
			bool hasSize() const
			{
				const ImageDescriptor d = leafOperand().exprInterface()->imgDesc();
				return d.width > 0 && d.height > 0 && d.slices > 0;
			}

			mutable LeafName m_name;
		};

		/// Whether an expression can be the membership test of a mask's GL form: no images (an
		/// operand mask reads no pixel of its own), no CPU-only node or placeholder, at most four
		/// channels, and coordinate leaves of the expression's own size (the GL form turns the pixel
		/// position into one texture coordinate for the whole tree).
		inline bool glMaskExpressionSupported(const GlExprInterface& node, const Eigen::Vector3i& size)
		{
			const ExprInterface* e = node.exprInterface();
			if (e && (e->deviceStrategy() == CpuOnly || e->imgDesc().channels > 4))
				return false;
			if (dynamic_cast<const ArrayBase*>(&node))
				return false;
			if (const auto* variable = dynamic_cast<const VariableGl*>(&node); variable && variable->isPlaceholder())
				return false;
			if (dynamic_cast<const CoordinatesGl*>(&node) && e->imgDesc().dimensions() != size)
				return false;
			for (const GlExprInterface* child : node.children())
				if (!glMaskExpressionSupported(*child, size))
					return false;
			return true;
		}
	}

	/// Mask membership of the operand's pixels: the operand's channel values (at most four) and the
	/// pixel position go to the mask; its answer is the leaf's value. One channel.
	template <class E>
	class MaskLeaf : public ExprBaseTpl<MaskLeaf<E>>, public ExprInterface, public internal::MaskLeafGl
	{
	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		MaskLeaf(const E& operand, std::shared_ptr<const Mask> mask)
			: m_operand(operand)
			, m_mask(std::move(mask))
			, m_channels(operand.imgDesc().channels)
		{
		}

		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_operand.imgDesc();
			d.channels = 1;
			return d;
		}
		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_mask && !m_mask->glMask() ? CpuOnly : m_operand.deviceStrategy(); }
		const Mask* mask() const { return m_mask.get(); }
		const internal::GlExprInterface& operand() const { return m_operand; }
		internal::GlExprInterface& operand() { return m_operand; }
		std::vector<internal::GlExprInterface*> children() override { return {&m_operand}; }
		std::vector<const internal::GlExprInterface*> children() const override { return {&m_operand}; }

		auto convertToSharedImgExpr(int i) const { return MaskLeaf<decltype(m_operand.convertToSharedImgExpr(i))>(m_operand.convertToSharedImgExpr(i), m_mask); }
		template <class T>
		auto convertToMemImgExpr() const
		{
			return MaskLeaf<decltype(m_operand.template convertToMemImgExpr<T>())>(m_operand.template convertToMemImgExpr<T>(), m_mask);
		}

		/// `index` is the pixel index (one channel).
		double eval(std::int64_t index, const internal::Position& p) const
		{
			float values[4] = {0, 0, 0, 0};
			for (int c = 0; c < std::min(m_channels, 4); ++c)
				values[c] = static_cast<float>(m_operand.eval(index * m_channels + c, internal::Position{p.x, p.y, p.z, c}));
			return m_mask ? m_mask->maskValue(Eigen::Vector3i(p.x, p.y, p.z), values) : 0.0;
		}

	protected:
		const Mask* leafMask() const override { return m_mask.get(); }
		const internal::GlExprInterface& leafOperand() const override { return m_operand; }
		int operandChannels() const override { return m_channels; }

	private:
		E m_operand;
		std::shared_ptr<const Mask> m_mask;
		int m_channels = 1;
	};

	/// A host mask defined by an expression E over the pixel value: E's StashVariable<T> leaves read
	/// the value handed to maskValue (converted to T); the answer is E's value truncated to an integer.
	///
	/// Its GL form (when E allows one, see glMaskExpressionSupported) evaluates E's expression
	/// include "maskExpr" with the value converted to T as on the CPU: integers truncated toward
	/// zero and saturated to T's range, NaN to 0.
	template <class E, class T>
	class OperandMask : public Mask, public GlMask
	{
	public:
		explicit OperandMask(const E& expression)
			: m_expression(expression)
			, m_entries(internal::makeStashEntries<T>(4))
			, m_entryLocks(std::make_unique<std::mutex[]>(m_entries->size()))
			, m_glExpr(m_expression)
			, m_exprInclude(m_glExpr.createMultiInclude("maskExpr"))
		{
			internal::substituteStashVariables<T>(m_expression, m_entries.get());
			const ImageDescriptor d = m_expression.imgDesc();
			m_glForm = kHasTypeRange && internal::glMaskExpressionSupported(m_expression, d.dimensions()) && !m_glExpr.valueType().empty();
		}
		OperandMask(const OperandMask& other)
			: OperandMask(other.m_expression)
		{
		}
		OperandMask& operator=(const OperandMask&) = delete;

		bool requiresPixelValue() const override { return true; }

		/// The value is converted on every call: a cache keyed by position alone would answer a
		/// second query of the same position with another value (another frame, changed data) from
		/// stale values. Each call holds its thread's entry locked (uncontended within one team):
		/// callers outside OpenMP regions, and threads of concurrent teams (frames of a set run on a
		/// pool, each with its own team), share thread numbers and so entries.
		std::uint8_t maskValue(const Eigen::Vector3i& position, const float value[4]) const override
		{
			internal::StashEntry<T>& entry = internal::threadEntry(*m_entries);
			std::lock_guard lock(m_entryLocks[static_cast<size_t>(&entry - m_entries->data())]);
			return evaluate(position, value, entry);
		}

		bool isCompatible(const SharedImage* frame) const override
		{
			if (!frame)
				return false;
			const ImageDescriptor d = m_expression.imgDesc();
			if (static_cast<std::int64_t>(std::max(d.width, 0)) * std::max(d.height, 0) * std::max(d.slices, 0) * std::max(d.channels, 0) <= 1)
				return true;
			return d.isApprox(frame->descriptor(), ImageDescriptor::IgnorePixelType | ImageDescriptor::IgnoreChannels | ImageDescriptor::IgnoreShiftScale |
			                                           ImageDescriptor::IgnoreMetric);
		}

		const GlMask* glMask() const override { return m_glForm ? this : nullptr; }
		std::vector<const GL::AbstractInclude*> dependentIncludes() const override { return {m_exprInclude.get()}; }

		std::string includeCode() const override
		{
			const std::string type = m_glExpr.valueType();
			const std::string first = type == "float" ? "" : ".x";
			return "uniform bool maskMaskInteger;\n"
			       "uniform float maskMaskTypeShift;\n"
			       "uniform float maskMaskTypeScale;\n"
			       "float maskValue(ivec3 kestrionMaskPosition, vec4 value)\n{\n"
			       "\tvec4 v = value;\n"
			       "\tif (maskMaskInteger)\n"
			       "\t\tv = clamp(trunc(mix(value, vec4(0.0), isnan(value))), vec4(maskMaskTypeShift), vec4(maskMaskTypeShift + maskMaskTypeScale));\n"
			       "\tvec3 kestrionTexCoord = (vec3(kestrionMaskPosition) + 0.5) / maskExprSize;\n"
			       "\tfloat m = trunc(float(maskExprValue(kestrionTexCoord, kestrionMaskPosition, v)" +
			       first +
			       "));\n"
			       "\treturn isnan(m) ? 0.0 : clamp(m, 0.0, 255.0);\n}\n";
		}

		using GlMask::setIncludeArguments;
		/// The expression include's uniforms under name + "Expr", then whether T is an integer type
		/// and the range of its normalised texture format (stored = normalised * scale + shift),
		/// which bounds the saturating conversion to T.
		int setIncludeArguments(UniformSink& program, const std::string& prefix) const override
		{
			const int count = m_glExpr.setIncludeArguments(program, prefix + "Expr");
			program.setArgument(prefix + "MaskInteger", std::is_integral_v<T>);
			program.setArgument(prefix + "MaskTypeShift", static_cast<float>(typeShift()));
			program.setArgument(prefix + "MaskTypeScale", static_cast<float>(typeScale()));
			return count + 3;
		}

	private:
		/// The element types with a normalised texture range (half has none).
		static constexpr bool kHasTypeRange = std::is_integral_v<T> || std::is_same_v<T, float> || std::is_same_v<T, double>;

		static double typeShift() { return std::is_integral_v<T> && std::is_signed_v<T> ? static_cast<double>(std::numeric_limits<T>::lowest()) : 0.0; }
		static double typeScale()
		{
			if constexpr (std::is_integral_v<T>)
				return sizeof(T) == 4 ? 4294967296.0 : static_cast<double>(std::numeric_limits<std::make_unsigned_t<T>>::max());
			else
				return 1.0;
		}

		/// The value as T: integers truncated toward zero and saturated (a plain conversion of a value
		/// outside T's range is undefined), NaN to 0.
		static T toElement(float value)
		{
			if constexpr (std::is_integral_v<T>)
			{
				if (value != value)
					return T{};
				const double v = std::trunc(static_cast<double>(value));
				return static_cast<T>(std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()), static_cast<double>(std::numeric_limits<T>::max())));
			}
			else
				return static_cast<T>(value);
		}

		std::uint8_t evaluate(const Eigen::Vector3i& position, const float value[4], internal::StashEntry<T>& entry) const
		{
			for (int c = 0; c < 4; ++c)
				entry.values[static_cast<size_t>(c)] = value ? toElement(value[c]) : T{};
			const double v = m_expression.eval(0, internal::Position{position.x(), position.y(), position.z(), 0});
			return static_cast<std::uint8_t>(std::clamp(v == v ? std::trunc(v) : 0.0, 0.0, 255.0));
		}

		E m_expression;
		std::unique_ptr<std::vector<internal::StashEntry<T>>> m_entries;
		std::unique_ptr<std::mutex[]> m_entryLocks;
		GlExpr m_glExpr;
		std::shared_ptr<GL::MultiAbstractInclude<GlExpr>> m_exprInclude;
		bool m_glForm = false;
	};

	template <class T, class E>
	std::unique_ptr<OperandMask<E, T>> makeOperandMask(const E& expression)
	{
		return std::make_unique<OperandMask<E, T>>(expression);
	}
}
