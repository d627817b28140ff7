#include "host/gl/GlExpr.h"

#include "host/gl/ProgramUniformSink.h"

#include <algorithm>

namespace Kestrion::ImageMath
{
	GlExpr::GlExpr(const internal::GlExprInterface& tree)
		: GL::MultiIncludable<GlExpr>(this, kBaseText)
		, m_tree(tree)
	{
	}

	GlExpr::~GlExpr() = default;

	std::string GlExpr::valueType() const
	{
		const ExprInterface* e = m_tree.exprInterface();
		return e ? internal::glslFloatType(e->imgDesc().channels) : std::string();
	}

	std::string GlExpr::includeCode() const
	{
		const std::string type = valueType();
		if (type.empty())
			return {};
		// Names are given afresh under the base text, so that every identifier begins with it.
		internal::tagAndAssignNamesHelper(m_tree, kBaseText);
		const std::string text = m_tree.evalString(false);
		std::string uniforms;
		std::string variables;
		std::vector<int> indices;
		m_tree.getUniformDefinitionList(uniforms, indices, kBaseText);
		indices.clear();
		m_tree.getVariableDefinitionList(variables, indices, kBaseText);
		std::string code = uniforms;
		code += "uniform vec3 exprSize;\n";
		code += type + " exprValue(vec3 kestrionTexCoord, ivec3 kestrionMaskPosition, vec4 varval)\n{\n";
		// The names the engine's geometry texts use for the pixel's (x, y) and the frame index.
		code += "\tvec2 tc = kestrionTexCoord.xy;\n\tint index = 0;\n";
		code += variables;
		code += "\treturn " + type + "(" + text + ");\n}\n";
		return code;
	}

	int GlExpr::setIncludeArguments(UniformSink& sink, const std::string& name) const
	{
		const ExprInterface* e = m_tree.exprInterface();
		if (!e)
			return 0;
		internal::tagAndAssignNamesHelper(m_tree, kBaseText);
		std::vector<int> indices;
		const int count = m_tree.setArguments(sink, indices, name);
		const ImageDescriptor d = e->imgDesc();
		sink.setArgument(name + "Size", Eigen::Vector3d(std::max(d.width, 1), std::max(d.height, 1), std::max(d.slices, 1)));
		return count + 1;
	}

	bool GlExpr::setIncludeArguments(GL::Program& program, const std::string& name)
	{
		GL::ProgramUniformSink sink(program);
		setIncludeArguments(sink, name);
		return true;
	}
}
