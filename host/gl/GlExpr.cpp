/*
 * Turns an image expression tree into a GLSL function and sets the uniforms that function needs.
 * Text and arguments are produced by separate walks over the same tree; each first assigns names
 * under kBaseText, so that the identifiers agree. When frames are bound, the frame leaves also get
 * their textures bound, their texture units reserved and a mapping for stored texels.
 */
#include "host/gl/GlExpr.h"

#include "host/core/StringUtils.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramUniformSink.h"
#include "host/gl/StoredTexels.h"
#include "host/gl/Texture.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <map>

namespace Kestrion::ImageMath
{
	namespace
	{
		using internal::ArrayBase;

		// Leaves without a frame are passed over. A leaf reached by two branches is listed twice,
		// so users of the list must cope with duplicates.
		void collectFrameLeaves(const internal::GlExprInterface& node, std::vector<const ArrayBase*>& out)
		{
			if (const auto* leaf = dynamic_cast<const ArrayBase*>(&node))
			{
				if (leaf->frame())
					out.push_back(leaf);
				return;
			}
			for (const internal::GlExprInterface* child : node.children())
				collectFrameLeaves(*child, out);
		}

		// The reference cast throws std::bad_cast for a leaf that is not an ArrayGlBase.
		const std::string& leafName(const ArrayBase& leaf) { return dynamic_cast<const internal::ArrayGlBase&>(leaf).glName(); }

		/// Binds the texture of every frame leaf whose sampler uniform is set.
		class BindingSink : public GL::ProgramUniformSink
		{
		public:
			BindingSink(GL::Program& program, std::map<std::string, const ArrayBase*> leaves)
				: ProgramUniformSink(program)
				, m_leaves(std::move(leaves))
			{
			}
			using ProgramUniformSink::setArgument;
			void setArgument(const std::string& name, int value) override
			{
				// The tree's walk reports a sampler as an int uniform whose value is its texture
				// unit, so this is the moment at which both leaf and unit are known. Other int
				// uniforms are just passed on.
				if (auto found = m_leaves.find(name); found != m_leaves.end())
				{
					GL::Texture* texture = GL::currentTexture(*found->second->frame());
					if (texture)
						texture->bind(value);
					// One missing texture makes the result false for good, yet the walk goes on
					// and sets the remaining uniforms.
					m_bound = m_bound && texture;
				}
				m_program.setArgument(name, value);
			}
			bool bound() const { return m_bound; }

		private:
			std::map<std::string, const ArrayBase*> m_leaves;
			bool m_bound = true;
		};
	}

	GlExpr::GlExpr(const internal::GlExprInterface& tree, bool bindFrames)
		: GL::MultiIncludable<GlExpr>(this, kBaseText)
		, m_tree(tree)
		, m_bindFrames(bindFrames)
	{
	}

	GlExpr::~GlExpr() = default;

	// An empty string means that the tree has no expression; includeCode() then returns no code.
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
		// The list is working state of the walk; the second walk has to start from an empty one,
		// as the first did.
		indices.clear();
		m_tree.getVariableDefinitionList(variables, indices, kBaseText);
		std::string body = variables + "\treturn " + type + "(" + text + ");\n";
		if (m_bindFrames)
		{
			std::vector<const ArrayBase*> leaves;
			collectFrameLeaves(m_tree, leaves);
			// Has to run before the pieces are joined, since it works on both the uniform
			// declarations and the body. Its mapping values are set in the program overload of
			// setIncludeArguments().
			GL::readStoredTexels(uniforms, body, leaves, [](const ArrayBase& leaf) { return leafName(leaf); });
		}
		std::string code = uniforms;
		code += "uniform vec3 exprSize;\n";
		code += type + " exprValue(vec3 kestrionTexCoord, ivec3 kestrionMaskPosition, vec4 varval)\n{\n";
		// The names the engine's geometry texts use for the texture coordinate and the frame index.
		code += "\tvec3 tc = kestrionTexCoord;\n\tint index = 0;\n";
		code += body;
		code += "}\n";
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
		// An expression without a size on some axis still sends 1 there. This uniform is the extra
		// one in the returned count.
		sink.setArgument(name + "Size", Eigen::Vector3d(std::max(d.width, 1), std::max(d.height, 1), std::max(d.slices, 1)));
		return count + 1;
	}

	bool GlExpr::setIncludeArguments(GL::Program& program, const std::string& name)
	{
		// Without frame binding plain uniforms are enough, and textures remain the caller's
		// concern.
		if (!m_bindFrames)
		{
			GL::ProgramUniformSink sink(program);
			setIncludeArguments(sink, name);
			return true;
		}
		const ExprInterface* e = m_tree.exprInterface();
		if (!e)
			return false;
		internal::tagAndAssignNamesHelper(m_tree, kBaseText);
		std::vector<const ArrayBase*> leaves;
		collectFrameLeaves(m_tree, leaves);
		std::map<std::string, const ArrayBase*> named;
		for (const ArrayBase* leaf : leaves)
		{
			// Leaf names carry kBaseText while the program knows the uniforms under the bound
			// name, so the map is keyed by the name the sink will receive.
			const std::string uniform = String::replaceAllCopy(leafName(*leaf), kBaseText, name);
			// A name met a second time is not inserted again, so its mapping is set once.
			if (named.emplace(uniform, leaf).second)
				program.setArgument(uniform + "Stored", GL::storedTexelMapping(*leaf));
		}
		// Units after those that earlier includes of the pass took.
		BindingSink sink(program, std::move(named));
		// The list's length stands for the units in use. With 2 already reserved it starts at
		// length 2; if the walk extends it to 5, the 3 new units are reserved afterwards, so that
		// the next include begins behind them.
		std::vector<int> indices(static_cast<size_t>(program.reservedTextureUnits()));
		const size_t before = indices.size();
		m_tree.setArguments(sink, indices, name);
		program.reserveTextureUnits(static_cast<int>(indices.size() - before));
		const ImageDescriptor d = e->imgDesc();
		sink.setArgument(name + "Size", Eigen::Vector3d(std::max(d.width, 1), std::max(d.height, 1), std::max(d.slices, 1)));
		// False when a frame had no texture, although the uniforms have been set by then.
		return sink.bound();
	}
}
