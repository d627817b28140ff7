#pragma once
// The compiled half of the expression engine's inner nodes: the non-template bases through which
// GL sides and tree walks reach a node's children, and the GL sides that write the GLSL of image
// leaves, operations, casts, selections, channel views, channel reductions, combinations, stashes
// and resampling. Node templates derive from one base and one GL side each.
#include "host/lib/ImageMathExprInterface.h"
#include "host/lib/ImageMathImgOpsBase.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::ImageMath::internal
{
	// ---- image leaves -------------------------------------------------------------------------

	class ArrayBase : public ExprInterface
	{
	public:
		enum LeafKind
		{
			TypedLeaf,
			FrameLeaf,
			SetLeaf
		};
		virtual LeafKind leafKind() const = 0;
		/// Whether the element type is known only at run time (untyped frame or set leaf).
		virtual bool untyped() const = 0;
		/// The element type a typed leaf reads its image with; none for untyped leaves.
		virtual std::optional<PixelType> elementType() const = 0;
		/// The frame, set or typed image the leaf reads.
		virtual const void* imageAddress() const = 0;
		virtual SharedImage* frame() const { return nullptr; }
		virtual SharedImageSet* set() const { return nullptr; }
		virtual bool isBlock() const = 0;
		virtual bool storedValuesFlag() const = 0;
		virtual MagFilter magFilterValue() const = 0;
		virtual Wrap wrapValue() const = 0;
		virtual std::array<float, 4> borderColorValue() const = 0;
		/// Block views: the affine map from texture coordinates of the block's grid to texture
		/// coordinates of the image (box offset and dimension permutation); identity otherwise.
		virtual Eigen::Matrix4d blockTextureMatrix() const { return Eigen::Matrix4d::Identity(); }
	};

	/// GL side of image leaves: one sampler per distinct (image, mapping, filter, wrap), read at
	/// `kestrionTexCoord` and mapped to original intensities through two uniforms (NScale, NOffset;
	/// set for float textures, where normalised and stored values agree).
	///
	/// Block views have a sampler of their own and read at their box: the texture coordinate goes
	/// through the mat4 NBlock. A clamp-to-border block gives the border colour (vec4 NBorder)
	/// outside the image, unmapped, as on the CPU.
	class ArrayGlBase : public GlExprInterface
	{
	public:
		std::string evalString(bool tag) const override;
		void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string&, std::vector<int>&, const std::string&) const override {}
		int setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }
		const std::string& glName() const { return m_name.name; }

	protected:
		ArrayGlBase() = default;
		/// Copies start unnamed: names are assigned at the next tagging.
		ArrayGlBase(const ArrayGlBase&) {}
		ArrayGlBase& operator=(const ArrayGlBase&) { return *this; }
		mutable LeafName m_name;
	};

	// ---- operations ---------------------------------------------------------------------------

	/// The pixel type of a node's result (its descriptor's), out of line: node constructors of
	/// every tree shape ask it, and inline each would carry a descriptor temporary.
	PixelType resultPixelTypeOf(const ExprInterface& node);

	/// Tag of the node constructors that build a node's frame form in place from the set form,
	/// each child constructed directly where it lives instead of being built and copied.
	struct FrameFormOf
	{
		int index = 0;
	};

	class UnaryOpBase : public ExprInterface
	{
	public:
		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
		virtual const ImgOps::UnaryImgOpGl& op() const = 0;
		ImageDescriptor imgDesc() const override;
		PixelType resultPixelType() const { return m_resultType; }

	protected:
		PixelType m_resultType = PixelType::Double;
	};

	class UnaryOpGl : public GlForwardingBase
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};

	class BinaryOpBase : public ExprInterface
	{
	public:
		virtual GlExprInterface& lhs() = 0;
		virtual const GlExprInterface& lhs() const = 0;
		virtual GlExprInterface& rhs() = 0;
		virtual const GlExprInterface& rhs() const = 0;
		virtual const ImgOps::BinaryImgOpGl& op() const = 0;
		ImageDescriptor imgDesc() const override;
		PixelType resultPixelType() const { return m_resultType; }

	protected:
		PixelType m_resultType = PixelType::Double;
	};

	class BinaryOpGl : public GlForwardingBase
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};

	// ---- one-operand wrappers (casts, device-strategy wrappers) -------------------------------

	class UnaryWrapperBase : public ExprInterface
	{
	public:
		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
	};

	/// Marker of nodes that pass their only child's value on unchanged (type-erased and
	/// device-strategy wrappers); tree walks look through them.
	class TransparentGl
	{
	public:
		virtual ~TransparentGl() = default;
	};

	class CastWrapperGl : public GlForwardingBase
	{
	public:
		enum CastType
		{
			ToFloat,
			ToInt,
			ToBool
		};
		template <class T>
		static constexpr CastType castType()
		{
			if constexpr (std::is_same_v<T, bool>)
				return ToBool;
			else if constexpr (std::is_integral_v<T>)
				return ToInt;
			else
				return ToFloat;
		}
		/// float(a) / vecN(a); int casts truncate and come back as floats (float(int(a)),
		/// vecN(ivecN(a))), so boolean vectors of comparisons become numeric; bool casts give
		/// bool(a) / bvecN(a).
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;

	protected:
		CastType m_castType = ToFloat;
	};

	class DeviceStrategyWrapperGl : public GlForwardingBase, public TransparentGl
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};

	// ---- selection ----------------------------------------------------------------------------

	class SelectBase : public ExprInterface
	{
	public:
		virtual GlExprInterface& lhs() = 0;
		virtual const GlExprInterface& lhs() const = 0;
		virtual GlExprInterface& rhs() = 0;
		virtual const GlExprInterface& rhs() const = 0;
		virtual GlExprInterface& condition() = 0;
		virtual const GlExprInterface& condition() const = 0;
		ImageDescriptor imgDesc() const override;
	};

	/// (bool(c) ? T(lhs) : T(rhs)) with T the result's GLSL type and c the condition's first
	/// component: only the chosen branch is evaluated, so an undefined value in the other branch
	/// (1/f where f is 0) never reaches the result.
	class SelectGl : public GlForwardingBase
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};

	// ---- channel views, channel reductions, combinations --------------------------------------

	class ChannelSwizzleViewBase : public ExprInterface
	{
	public:
		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
		virtual const std::vector<std::uint64_t>& indices() const = 0;
		ImageDescriptor imgDesc() const override;
	};

	class ChannelSwizzleViewGl : public GlForwardingBase
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};

	class ChannelReductionBase : public ExprInterface
	{
	public:
		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
		virtual const ImgOps::BinaryImgOpGl& op() const = 0;
		/// Whether the fold is the GLSL length of the whole operand.
		virtual bool isLength() const = 0;
		ImageDescriptor imgDesc() const override;

	protected:
		PixelType m_resultType = PixelType::Double;
	};

	class ChannelReductionGl : public GlForwardingBase
	{
	public:
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;

	protected:
		ChannelReductionGl() = default;
		ChannelReductionGl(const ChannelReductionGl& other)
			: m_flag(other.m_flag)
			, m_name(other.m_name)
		{
		}
		bool m_flag = false;
		std::string m_name = "uninitialized";
	};

	class CombineChannelsBase : public ExprInterface
	{
	public:
		virtual std::vector<const GlExprInterface*> operands() const = 0;
		virtual std::vector<GlExprInterface*> operands() = 0;
	};

	class CombineChannelsGl : public GlForwardingBase
	{
	public:
		/// vecT(a, b[, c]) with T the total channel count (float(a) for one channel).
		std::string evalString(bool tag) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};

	// ---- stash --------------------------------------------------------------------------------

	class StashBase : public ExprInterface
	{
	public:
		virtual GlExprInterface& expensiveExpression() = 0;
		virtual const GlExprInterface& expensiveExpression() const = 0;
		virtual GlExprInterface& cheapExpression() = 0;
		virtual const GlExprInterface& cheapExpression() const = 0;
	};

	/// Keeps the expensive value in one local variable named after the node; the cheap text reads
	/// it where its stash variables stand ("varval").
	class StashGl : public GlExprInterface
	{
	public:
		std::string evalString(bool tag) const override;
		void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		int setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;

	protected:
		StashGl() = default;
		StashGl(const StashGl&) {}
		StashGl& operator=(const StashGl&) { return *this; }
		mutable LeafName m_name;
	};

	// ---- variables ----------------------------------------------------------------------------

	/// GL side of placeholder and stash variables: "varval" with the channel count's components.
	class VariableGl : public GlPlainLeafBase
	{
	public:
		std::string evalString(bool tag) const override;
		/// True for the placeholder of update expressions, false for stash variables.
		virtual bool isPlaceholder() const = 0;
	};

	// ---- resampling ---------------------------------------------------------------------------

	class ResampleBase : public ExprInterface
	{
	public:
		virtual GlExprInterface& operand() = 0;
		virtual const GlExprInterface& operand() const = 0;
		/// Homogeneous result pixel coordinates to operand pixel coordinates, per image.
		virtual const std::vector<Eigen::Matrix4d>& samplingMatrices() const = 0;
		/// Operand sizes (width, height, slices) of image 0.
		virtual Eigen::Vector3i operandSize() const = 0;
	};

	/// Reads the operand's text at the texture coordinate of the mapped result pixel.
	class ResampleGl : public GlExprInterface
	{
	public:
		std::string evalString(bool tag) const override;
		void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		int setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
		/// Called once the sampling matrices exist.
		void init() {}

	protected:
		ResampleGl() = default;
		ResampleGl(const ResampleGl&) {}
		ResampleGl& operator=(const ResampleGl&) { return *this; }
		mutable LeafName m_name;
	};

	// ---- tree walks ---------------------------------------------------------------------------

	/// The node itself, or the first node below it that is not a transparent wrapper.
	const GlExprInterface* skipTransparent(const GlExprInterface* node);
	/// The children of the node (looked up through transparent wrappers), each looked through
	/// transparent wrappers.
	std::vector<const GlExprInterface*> getChildrenNoOpNodes(const GlExprInterface& node);
	/// Whether the node is the placeholder variable of update expressions.
	bool isVariable(const GlExprInterface& node);
	/// True when some set leaf of the subtree reads `output`; that leaf is stored in `found`.
	bool containsOutputImage(const GlExprInterface& node, const SharedImageSet& output, const GlExprInterface** found = nullptr);
	/// The image leaves of the tree, in tree order; only untyped ones with `untypedOnly`.
	std::vector<const ArrayBase*> getArrays(const GlExprInterface& node, bool untypedOnly);
	/// The GL sides of the untyped image leaves, in tree order.
	std::vector<const GlExprInterface*> getVoidArrays(const GlExprInterface& node);
	/// Whether the subtree contains a placeholder variable.
	bool containsVariable(const GlExprInterface& node);
}
