#include "host/lib/ImageMathNodes.h"

#include "host/core/StringUtils.h"
#include "host/lib/ImageMathDescriptors.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::ImageMath::internal
{
	namespace
	{
		const char* kComponents = "xyzw";

		int channelsOf(const GlExprInterface& node)
		{
			const ExprInterface* e = node.exprInterface();
			return e ? e->imgDesc().channels : 1;
		}

		template <class Base>
		const Base& nodeOf(const GlExprInterface* gl)
		{
			return dynamic_cast<const Base&>(*gl);
		}
		template <class Base>
		Base& nodeOf(GlExprInterface* gl)
		{
			return dynamic_cast<Base&>(*gl);
		}

		/// "float(a)" or "vecN(a)" (prefix "b" or "i" for boolean or integer vectors).
		std::string construct(const std::string& scalarType, const std::string& vectorPrefix, int channels, const std::string& a)
		{
			if (channels <= 1)
				return scalarType + "(" + a + ")";
			return vectorPrefix + "vec" + std::to_string(channels) + "(" + a + ")";
		}

		std::string swizzleSuffix(int channels)
		{
			static const char* suffixes[] = {"", ".r", ".rg", ".rgb", ""};
			return channels >= 1 && channels <= 4 ? suffixes[channels] : "";
		}
	}

	// ---- image leaves ---------------------------------------------------------------------------

	std::string ArrayGlBase::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& leaf = dynamic_cast<const ArrayBase&>(*this);
		const int channels = leaf.imgDesc().channels;
		const std::string& n = m_name.name;
		const std::string coordinate = leaf.isBlock() ? "(" + n + "Block * vec4(kestrionTexCoord, 1.0)).xyz" : "kestrionTexCoord";
		const std::string mapped = "(texture(" + n + ", " + coordinate + ")" + swizzleSuffix(channels) + " * " + n + "Scale + " + n + "Offset)";
		if (!leaf.isBlock() || leaf.wrapValue() != ClampToBorder)
			return mapped;
		return "(all(equal(clamp(" + coordinate + ", 0.0, 1.0), " + coordinate + ")) ? " + mapped + " : " + n + "Border" + swizzleSuffix(channels) + ")";
	}

	void ArrayGlBase::tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		const auto& leaf = dynamic_cast<const ArrayBase&>(*this);
		// Leaves reading the same image the same way share one sampler; block views read their own box.
		const void* identity = leaf.isBlock() ? static_cast<const void*>(this) : leaf.imageAddress();
		const TaggingIndex index{identity, (static_cast<std::uintptr_t>(leaf.magFilterValue()) << 1) | leaf.storedValuesFlag(), leaf.wrapValue()};
		m_name.assign(tags, counters, prefix, index, typeid(ArrayGlBase), "image");
	}

	void ArrayGlBase::getUniformDefinitionList(std::string& text, std::vector<int>&, const std::string&) const
	{
		if (!m_name.declaresUniform)
			return;
		const std::string& n = m_name.name;
		text += "uniform sampler3D " + n + ";\nuniform float " + n + "Scale;\nuniform float " + n + "Offset;\n";
		if (dynamic_cast<const ArrayBase&>(*this).isBlock())
			text += "uniform mat4 " + n + "Block;\nuniform vec4 " + n + "Border;\n";
	}

	int ArrayGlBase::setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const
	{
		if (!m_name.declaresUniform)
			return 0;
		const auto& leaf = dynamic_cast<const ArrayBase&>(*this);
		const ImageDescriptor d = leaf.imgDesc();
		const std::string n = m_name.uniformName(prefix);
		const int unit = static_cast<int>(indices.size());
		indices.push_back(unit);
		program.setArgument(n, unit);
		program.setArgument(n + "Scale", leaf.storedValuesFlag() ? 1.0 : 1.0 / d.scale);
		program.setArgument(n + "Offset", leaf.storedValuesFlag() ? 0.0 : -d.shift);
		if (!leaf.isBlock())
			return 3;
		program.setArgument(n + "Block", leaf.blockTextureMatrix());
		const std::array<float, 4> border = leaf.borderColorValue();
		program.setArgument(n + "Border", std::vector<float>(border.begin(), border.end()));
		return 5;
	}

	// ---- operations -----------------------------------------------------------------------------

	PixelType resultPixelTypeOf(const ExprInterface& node) { return node.imgDesc().pixelType; }

	ImageDescriptor UnaryOpBase::imgDesc() const
	{
		ImageDescriptor d = operand().exprInterface()->imgDesc();
		d.pixelType = m_resultType;
		return d;
	}

	std::string UnaryOpGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<UnaryOpBase>(this);
		return node.op().evalString(node.operand().evalString(false));
	}

	std::vector<GlExprInterface*> UnaryOpGl::children() { return {&nodeOf<UnaryOpBase>(this).operand()}; }
	std::vector<const GlExprInterface*> UnaryOpGl::children() const { return {&nodeOf<UnaryOpBase>(this).operand()}; }

	ImageDescriptor BinaryOpBase::imgDesc() const
	{
		const ImageDescriptor left = lhs().exprInterface()->imgDesc();
		const ImageDescriptor right = rhs().exprInterface()->imgDesc();
		ImageDescriptor d = combineImageDescriptors({left, right}, false);
		d.pixelType = m_resultType;
		return d;
	}

	std::string BinaryOpGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<BinaryOpBase>(this);
		return node.op().evalString(node.lhs().evalString(false), node.rhs().evalString(false));
	}

	std::vector<GlExprInterface*> BinaryOpGl::children()
	{
		auto& node = nodeOf<BinaryOpBase>(this);
		return {&node.lhs(), &node.rhs()};
	}
	std::vector<const GlExprInterface*> BinaryOpGl::children() const
	{
		const auto& node = nodeOf<BinaryOpBase>(this);
		return {&node.lhs(), &node.rhs()};
	}

	// ---- wrappers -------------------------------------------------------------------------------

	std::string CastWrapperGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const GlExprInterface& operand = nodeOf<UnaryWrapperBase>(this).operand();
		const int channels = channelsOf(operand);
		const std::string a = operand.evalString(false);
		switch (m_castType)
		{
			case ToInt: return construct("float", "", channels, construct("int", "i", channels, a));
			case ToBool: return construct("bool", "b", channels, a);
			case ToFloat: break;
		}
		return construct("float", "", channels, a);
	}

	std::vector<GlExprInterface*> CastWrapperGl::children() { return {&nodeOf<UnaryWrapperBase>(this).operand()}; }
	std::vector<const GlExprInterface*> CastWrapperGl::children() const { return {&nodeOf<UnaryWrapperBase>(this).operand()}; }

	std::string DeviceStrategyWrapperGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		return nodeOf<UnaryWrapperBase>(this).operand().evalString(false);
	}

	std::vector<GlExprInterface*> DeviceStrategyWrapperGl::children() { return {&nodeOf<UnaryWrapperBase>(this).operand()}; }
	std::vector<const GlExprInterface*> DeviceStrategyWrapperGl::children() const { return {&nodeOf<UnaryWrapperBase>(this).operand()}; }

	// ---- selection ------------------------------------------------------------------------------

	ImageDescriptor SelectBase::imgDesc() const
	{
		const ImageDescriptor l = lhs().exprInterface()->imgDesc();
		const ImageDescriptor r = rhs().exprInterface()->imgDesc();
		ImageDescriptor c = condition().exprInterface()->imgDesc();
		c.channels = std::max(l.channels, r.channels);
		return combineImageDescriptors({l, r, c}, false);
	}

	std::string SelectGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<SelectBase>(this);
		const int channels = node.imgDesc().channels;
		const std::string c = node.condition().evalString(false);
		const std::string test = channelsOf(node.condition()) == 1 ? "bool(" + c + ")" : "bool((" + c + ").x)";
		return "(" + test + " ? " + construct("float", "", channels, node.lhs().evalString(false)) + " : " +
		       construct("float", "", channels, node.rhs().evalString(false)) + ")";
	}

	std::vector<GlExprInterface*> SelectGl::children()
	{
		auto& node = nodeOf<SelectBase>(this);
		return {&node.condition(), &node.lhs(), &node.rhs()};
	}
	std::vector<const GlExprInterface*> SelectGl::children() const
	{
		const auto& node = nodeOf<SelectBase>(this);
		return {&node.condition(), &node.lhs(), &node.rhs()};
	}

	// ---- channel views --------------------------------------------------------------------------

	ImageDescriptor ChannelSwizzleViewBase::imgDesc() const
	{
		ImageDescriptor d = operand().exprInterface()->imgDesc();
		d.channels = static_cast<int>(indices().size());
		return d;
	}

	std::string ChannelSwizzleViewGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<ChannelSwizzleViewBase>(this);
		const auto& list = node.indices();
		const std::string a = node.operand().evalString(false);
		if (list.empty())
			return {};
		if (channelsOf(node.operand()) == 1)
			return list.size() == 1 ? "(" + a + ")" : construct("float", "", static_cast<int>(list.size()), a);
		std::string s = "(" + a + ").";
		for (std::uint64_t index : list)
			s += index < 4 ? kComponents[index] : 'x';
		return s;
	}

	std::vector<GlExprInterface*> ChannelSwizzleViewGl::children() { return {&nodeOf<ChannelSwizzleViewBase>(this).operand()}; }
	std::vector<const GlExprInterface*> ChannelSwizzleViewGl::children() const { return {&nodeOf<ChannelSwizzleViewBase>(this).operand()}; }

	// ---- channel reductions ---------------------------------------------------------------------

	ImageDescriptor ChannelReductionBase::imgDesc() const
	{
		ImageDescriptor d = operand().exprInterface()->imgDesc();
		d.channels = 1;
		d.pixelType = m_resultType;
		return d;
	}

	std::string ChannelReductionGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<ChannelReductionBase>(this);
		const std::string a = node.operand().evalString(false);
		if (node.isLength())
			return node.op().evalString(a, {});
		const int channels = channelsOf(node.operand());
		if (channels <= 1)
			return "(" + a + ")";
		std::string folded = "(" + a + ").x";
		for (int k = 1; k < std::min(channels, 4); ++k)
			folded = node.op().evalString(folded, "(" + a + ")." + kComponents[k]);
		return folded;
	}

	std::vector<GlExprInterface*> ChannelReductionGl::children() { return {&nodeOf<ChannelReductionBase>(this).operand()}; }
	std::vector<const GlExprInterface*> ChannelReductionGl::children() const { return {&nodeOf<ChannelReductionBase>(this).operand()}; }

	// ---- combination ----------------------------------------------------------------------------

	std::string CombineChannelsGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<CombineChannelsBase>(this);
		std::string inner;
		for (const GlExprInterface* operand : node.operands())
			inner += (inner.empty() ? "" : ", ") + operand->evalString(false);
		return construct("float", "", node.imgDesc().channels, inner);
	}

	std::vector<GlExprInterface*> CombineChannelsGl::children() { return nodeOf<CombineChannelsBase>(this).operands(); }
	std::vector<const GlExprInterface*> CombineChannelsGl::children() const { return nodeOf<CombineChannelsBase>(this).operands(); }

	// ---- stash ----------------------------------------------------------------------------------

	std::string StashGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<StashBase>(this);
		return String::replaceAllCopy(node.cheapExpression().evalString(false), "varval", m_name.name);
	}

	void StashGl::tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		m_name.assign(tags, counters, prefix, TaggingIndex{this}, typeid(StashGl), "stash");
		for (const GlExprInterface* child : children())
			child->tagAndAssignNames(tags, counters, prefix);
	}

	void StashGl::getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const
	{
		for (const GlExprInterface* child : children())
			child->getUniformDefinitionList(text, indices, prefix);
	}

	void StashGl::getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const
	{
		const auto& node = nodeOf<StashBase>(this);
		node.expensiveExpression().getVariableDefinitionList(text, indices, prefix);
		// A vec4 whatever the channel count, so that every "varval" swizzle of the cheap text is valid.
		static const char* padding[] = {"", "", ", 0.0, 0.0", ", 0.0", ""};
		const int channels = std::clamp(channelsOf(node.expensiveExpression()), 1, 4);
		text += "vec4 " + m_name.name + " = vec4(" + node.expensiveExpression().evalString(false) + padding[channels] + ");\n";
		node.cheapExpression().getVariableDefinitionList(text, indices, prefix);
	}

	int StashGl::setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const
	{
		int count = 0;
		for (const GlExprInterface* child : children())
			count += child->setArguments(program, indices, prefix);
		return count;
	}

	std::vector<GlExprInterface*> StashGl::children()
	{
		auto& node = nodeOf<StashBase>(this);
		return {&node.expensiveExpression(), &node.cheapExpression()};
	}
	std::vector<const GlExprInterface*> StashGl::children() const
	{
		const auto& node = nodeOf<StashBase>(this);
		return {&node.expensiveExpression(), &node.cheapExpression()};
	}

	// ---- variables ------------------------------------------------------------------------------

	std::string VariableGl::evalString(bool) const
	{
		switch (exprInterface()->imgDesc().channels)
		{
			case 1: return "varval.r";
			case 2: return "varval.rg";
			case 3: return "varval.rgb";
			case 4: return "varval";
			default: return {};
		}
	}

	// ---- resampling -----------------------------------------------------------------------------

	std::string ResampleGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& node = nodeOf<ResampleBase>(this);
		const std::string& n = m_name.name;
		const std::string mapped = "(((" + n + " * vec4(kestrionTexCoord * " + n + "ResultSize - 0.5, 1.0)).xyz + 0.5) / " + n + "OperandSize)";
		return String::replaceAllCopy(node.operand().evalString(false), "kestrionTexCoord", mapped);
	}

	void ResampleGl::tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		m_name.assign(tags, counters, prefix, TaggingIndex{this}, typeid(ResampleGl), "resample");
		nodeOf<ResampleBase>(this).operand().tagAndAssignNames(tags, counters, prefix);
	}

	void ResampleGl::getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const
	{
		const std::string& n = m_name.name;
		text += "uniform mat4 " + n + ";\nuniform vec3 " + n + "ResultSize;\nuniform vec3 " + n + "OperandSize;\n";
		nodeOf<ResampleBase>(this).operand().getUniformDefinitionList(text, indices, prefix);
	}

	void ResampleGl::getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const
	{
		nodeOf<ResampleBase>(this).operand().getVariableDefinitionList(text, indices, prefix);
	}

	int ResampleGl::setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const
	{
		const auto& node = nodeOf<ResampleBase>(this);
		const std::string n = m_name.uniformName(prefix);
		const ImageDescriptor d = node.imgDesc();
		program.setArgument(n, node.samplingMatrices().front());
		program.setArgument(n + "ResultSize", Eigen::Vector3d(d.width, d.height, d.slices));
		program.setArgument(n + "OperandSize", Eigen::Vector3d(node.operandSize().cast<double>()));
		return 3 + node.operand().setArguments(program, indices, prefix);
	}

	std::vector<GlExprInterface*> ResampleGl::children() { return {&nodeOf<ResampleBase>(this).operand()}; }
	std::vector<const GlExprInterface*> ResampleGl::children() const { return {&nodeOf<ResampleBase>(this).operand()}; }

	// ---- tree walks -----------------------------------------------------------------------------

	const GlExprInterface* skipTransparent(const GlExprInterface* node)
	{
		while (node && dynamic_cast<const TransparentGl*>(node))
		{
			const auto below = node->children();
			if (below.size() != 1)
				break;
			node = below.front();
		}
		return node;
	}

	std::vector<const GlExprInterface*> getChildrenNoOpNodes(const GlExprInterface& node)
	{
		std::vector<const GlExprInterface*> result;
		for (const GlExprInterface* child : skipTransparent(&node)->children())
			result.push_back(skipTransparent(child));
		return result;
	}

	bool isVariable(const GlExprInterface& node)
	{
		const auto* variable = dynamic_cast<const VariableGl*>(skipTransparent(&node));
		return variable && variable->isPlaceholder();
	}

	bool containsOutputImage(const GlExprInterface& node, const SharedImageSet& output, const GlExprInterface** found)
	{
		if (const auto* leaf = dynamic_cast<const ArrayBase*>(&node); leaf && leaf->leafKind() == ArrayBase::SetLeaf && leaf->set() == &output)
		{
			if (found)
				*found = &node;
			return true;
		}
		for (const GlExprInterface* child : node.children())
			if (containsOutputImage(*child, output, found))
				return true;
		return false;
	}

	namespace
	{
		void collectArrays(const GlExprInterface& node, bool untypedOnly, std::vector<const ArrayBase*>& out)
		{
			if (const auto* leaf = dynamic_cast<const ArrayBase*>(&node))
			{
				if (!untypedOnly || leaf->untyped())
					out.push_back(leaf);
				return;
			}
			for (const GlExprInterface* child : node.children())
				collectArrays(*child, untypedOnly, out);
		}
	}

	std::vector<const ArrayBase*> getArrays(const GlExprInterface& node, bool untypedOnly)
	{
		std::vector<const ArrayBase*> result;
		collectArrays(node, untypedOnly, result);
		return result;
	}

	std::vector<const GlExprInterface*> getVoidArrays(const GlExprInterface& node)
	{
		std::vector<const GlExprInterface*> result;
		for (const ArrayBase* leaf : getArrays(node, true))
			result.push_back(dynamic_cast<const GlExprInterface*>(leaf));
		return result;
	}

	bool containsVariable(const GlExprInterface& node)
	{
		if (isVariable(node))
			return true;
		for (const GlExprInterface* child : node.children())
			if (containsVariable(*child))
				return true;
		return false;
	}
}
