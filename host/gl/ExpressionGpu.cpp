#include "host/gl/ExpressionGpu.h"

#include "host/core/Log.h"
#include "host/core/StringUtils.h"
#include "host/gl/GlError.h"
#include "host/gl/GlReduction.h"
#include "host/gl/GlUtils.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/ProgramUniformSink.h"
#include "host/gl/StateGuard.h"
#include "host/gl/StoredTexels.h"
#include "host/gl/Texture.h"
#include "host/lib/ImageMathDispatch.h"
#include "host/lib/ImageMathGlsl.h"
#include "host/lib/SharedImage.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace Kestrion::GL
{
	using ImageMath::internal::ArrayBase;
	using ImageMath::internal::GlExprInterface;

	namespace
	{
		constexpr const char* s_category = "ImageMath.GL";

		/// The image leaves of a tree, and whether the GPU can evaluate the tree at all.
		struct TreeLeaves
		{
			std::vector<const ArrayBase*> leaves;
			bool supported = true;
		};

		bool leafSupported(const ArrayBase& leaf, bool indexed, const Eigen::Vector3i& size)
		{
			const SharedImage* frame = leaf.frame();
			if (leaf.leafKind() != ArrayBase::FrameLeaf || !frame)
				return false;
			// Outside its frame the CPU gives a bordered leaf's border colour as it stands, while a
			// sampler's border would pass through the stored-value mapping of the frame. Block views
			// test their box themselves, but only where they are read at the output's pixels.
			if (!indexed && (leaf.wrapValue() == ImageMath::ClampToBorder || leaf.isBlock()))
				return false;
			const ImageDescriptor& d = frame->descriptor();
			// A leaf typed otherwise than its frame, or read pixel by pixel with other sizes than the
			// output's, is an error the CPU path reports; the GPU would sample it silently. A block
			// is read with the size of its box.
			const Eigen::Vector3i readSize = leaf.isBlock() ? leaf.imgDesc().dimensions() : d.dimensions();
			return Texture::isSupported(d.pixelType, d.channels) && (!leaf.elementType() || *leaf.elementType() == d.pixelType) &&
			       (!indexed || readSize == size);
		}

		/// `indexed`: the node is read at the output's pixel (not below a resampling node).
		void collectLeaves(const GlExprInterface& node, bool indexed, bool inStash, const Eigen::Vector3i& size, TreeLeaves& out)
		{
			if (!out.supported)
				return;
			// Masks without a GL form and CPU-only frames report strategy 0 on their own node.
			const ImageMath::ExprInterface* e = node.exprInterface();
			if (e && (e->deviceStrategy() == ImageMath::CpuOnly || e->imgDesc().channels > 4))
			{
				out.supported = false;
				return;
			}
			if (const auto* leaf = dynamic_cast<const ArrayBase*>(&node))
			{
				out.supported = leafSupported(*leaf, indexed, size);
				out.leaves.push_back(leaf);
				return;
			}
			if (const auto* variable = dynamic_cast<const ImageMath::internal::VariableGl*>(&node))
			{
				// Placeholders have no value here; stash variables only inside their stash node.
				out.supported = !variable->isPlaceholder() && inStash;
				return;
			}
			const bool stash = inStash || dynamic_cast<const ImageMath::internal::StashGl*>(&node);
			const bool below = indexed && !dynamic_cast<const ImageMath::internal::ResampleBase*>(&node);
			for (const GlExprInterface* child : node.children())
				collectLeaves(*child, below, stash, size, out);
		}

		TreeLeaves treeLeaves(const GlExprInterface& tree, const Eigen::Vector3i& size)
		{
			TreeLeaves result;
			collectLeaves(tree, true, false, size, result);
			return result;
		}

		const std::string& leafName(const ArrayBase& leaf) { return dynamic_cast<const ImageMath::internal::ArrayGlBase&>(leaf).glName(); }

		/// The value of an n-channel text as a vec4 (one channel fills every component).
		std::string asVec4(int channels, const std::string& e)
		{
			switch (channels)
			{
				case 1: return "vec4(float(" + e + "))";
				case 2: return "vec4(vec2(" + e + "), 0.0, 0.0)";
				case 3: return "vec4(vec3(" + e + "), 0.0)";
				default: return "vec4(" + e + ")";
			}
		}

		bool isIntegerType(PixelType type) { return type != PixelType::Float && type != PixelType::HFloat; }

		/// The fragment shader of a tree whose value has `channels` channels. The stored value is
		/// (value + shift) * scale; integer targets round and saturate it like the CPU path.
		std::string fragmentSource(const GlExprInterface& tree, const std::vector<const ArrayBase*>& leaves, int channels, bool integerTarget)
		{
			const std::string expression = tree.evalString(true);
			std::string uniforms;
			std::string variables;
			std::vector<int> indices;
			tree.getUniformDefinitionList(uniforms, indices, "");
			indices.clear();
			tree.getVariableDefinitionList(variables, indices, "");
			std::string body = variables + "\tvec4 kestrionValue = " + asVec4(channels, expression) + ";\n";
			readStoredTexels(uniforms, body, leaves, [](const ArrayBase& leaf) { return leafName(leaf); });
			std::string s = "#version 450 compatibility\n";
			s += ImageMath::glslPreamble();
			s += storedTexelFunctions();
			s += uniforms;
			s += "uniform vec3 kestrionOutputSize;\n"
			     "uniform float kestrionStoreShift;\n"
			     "uniform float kestrionStoreScale;\n"
			     "uniform float kestrionStoredMin;\n"
			     "uniform float kestrionStoredMax;\n"
			     "uniform float kestrionTextureShift;\n"
			     "uniform float kestrionTextureScale;\n"
			     "layout(location = 0) out vec4 kestrionResult;\n"
			     "void main()\n{\n"
			     "\tvec3 kestrionTexCoord = vec3(gl_FragCoord.xy / kestrionOutputSize.xy, (float(gl_Layer) + 0.5) / kestrionOutputSize.z);\n"
			     // Names of the geometry leaves' texts: the voxel's texture coordinate (y from the top row), and the
			     // position of the current frame in the pass's frame list (one frame per pass).
			     "\tvec3 tc = kestrionTexCoord;\n"
			     "\tint index = 0;\n";
			s += body;
			s += "\tvec4 kestrionStored = (kestrionValue + kestrionStoreShift) * kestrionStoreScale;\n";
			if (integerTarget)
				s += "\tbvec4 kestrionNaN = isnan(kestrionStored);\n"
				     "\tkestrionStored = clamp(sign(kestrionStored) * floor(abs(kestrionStored) + 0.5), kestrionStoredMin, kestrionStoredMax);\n"
				     "\tkestrionStored = mix(kestrionStored, vec4(0.0), kestrionNaN);\n";
			s += "\tkestrionResult = (kestrionStored - kestrionTextureShift) / kestrionTextureScale;\n}\n";
			return s;
		}

		/// Forwards the tree's uniforms to the program and records the texture unit of every image leaf.
		class ProgramSink : public ProgramUniformSink
		{
		public:
			ProgramSink(Program& program, const std::map<std::string, const ArrayBase*>& leaves)
				: ProgramUniformSink(program)
				, m_leaves(leaves)
			{
			}
			using ProgramUniformSink::setArgument;
			void setArgument(const std::string& name, int value) override
			{
				if (m_leaves.count(name))
					m_units.emplace_back(name, value);
				m_program.setArgument(name, value);
			}
			const std::vector<std::pair<std::string, int>>& units() const { return m_units; }

		private:
			const std::map<std::string, const ArrayBase*>& m_leaves;
			std::vector<std::pair<std::string, int>> m_units;
		};

		/// Switches off the fixed-function stages that would alter written values, and restores them.
		class WriteStagesOff
		{
		public:
			WriteStagesOff()
			{
				for (size_t i = 0; i < std::size(s_capabilities); ++i)
				{
					m_enabled[i] = glIsEnabled(s_capabilities[i]);
					glDisable(s_capabilities[i]);
				}
			}
			~WriteStagesOff()
			{
				for (size_t i = 0; i < std::size(s_capabilities); ++i)
					if (m_enabled[i])
						glEnable(s_capabilities[i]);
			}
			WriteStagesOff(const WriteStagesOff&) = delete;
			WriteStagesOff& operator=(const WriteStagesOff&) = delete;

		private:
			static constexpr GLenum s_capabilities[] = {GL_BLEND,        GL_DEPTH_TEST,          GL_SCISSOR_TEST,     GL_STENCIL_TEST,
			                                            GL_CULL_FACE,    GL_RASTERIZER_DISCARD, GL_FRAMEBUFFER_SRGB, GL_COLOR_LOGIC_OP};
			GLboolean m_enabled[std::size(s_capabilities)] = {};
		};

		bool sameLayout(const Texture& texture, const ImageDescriptor& d)
		{
			return texture.pixelType() == d.pixelType && texture.descriptor().dimensions() == d.dimensions() && texture.channels() == d.channels;
		}

		void copyTexture(const Texture& from, const Texture& to)
		{
			glCopyImageSubData(from.id(), from.target(), 0, 0, 0, 0, to.id(), to.target(), 0, 0, 0, 0, from.width(), from.height(), from.slices());
		}

		enum class Fold
		{
			Sum,
			Min,
			Max,
			Unknown
		};

		/// The reduction an operation stands for, recognised by its text.
		Fold foldOf(const ImageMath::ImgOps::BinaryImgOpGl& op)
		{
			const std::string text = op.evalString("a", "b");
			if (text == "(a)+(b)")
				return Fold::Sum;
			if (text == "min((a), (b))")
				return Fold::Min;
			if (text == "max((a), (b))")
				return Fold::Max;
			return Fold::Unknown;
		}
	}

	struct ExpressionGpuBackend::State
	{
		GLuint framebuffer = 0;
		GLuint vertexArray = 0; ///< empty: the square's corners come from gl_VertexID
		std::map<std::pair<unsigned, unsigned>, GLuint> samplers;
		std::unique_ptr<Texture> scratch[2];
		std::set<std::string> failedSources;
		GlReduction sum{GlReduction::Sum};

		State()
		{
			glCreateFramebuffers(1, &framebuffer);
			glNamedFramebufferDrawBuffer(framebuffer, GL_COLOR_ATTACHMENT0);
			glCreateVertexArrays(1, &vertexArray);
		}
		~State()
		{
			for (auto& entry : samplers)
				glDeleteSamplers(1, &entry.second);
			glDeleteFramebuffers(1, &framebuffer);
			glDeleteVertexArrays(1, &vertexArray);
		}
		State(const State&) = delete;
		State& operator=(const State&) = delete;

		GLuint sampler(ImageMath::MagFilter filter, ImageMath::Wrap wrap)
		{
			GLuint& id = samplers[{filter, wrap}];
			if (!id)
			{
				glCreateSamplers(1, &id);
				glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
				glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
				for (GLenum axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
					glSamplerParameteri(id, axis, static_cast<GLint>(wrap));
			}
			return id;
		}

		/// Scratch texture `slot` with the descriptor's layout (kept for the next call of that layout).
		Texture* scratchTexture(int slot, const ImageDescriptor& d)
		{
			auto& texture = scratch[slot];
			if (!texture || !sameLayout(*texture, d))
				texture = Texture::create(d);
			return texture.get();
		}

		/// Draws the tree (a value of `channels` channels) into every slice of `target`, stored as
		/// (value + shift) * scale, writing only the channels of `mask`. False when the shader does
		/// not build, a leaf has no texture or GL fails.
		bool render(const GlExprInterface& tree, const std::vector<const ArrayBase*>& leaves, int channels, Texture& target, double shift,
		            double scale, const std::array<bool, 4>& mask)
		{
			const PixelType type = target.pixelType();
			const std::string source = fragmentSource(tree, leaves, channels, isIntegerType(type));
			if (failedSources.count(source))
				return false;
			Program* program = ProgramCache::global().get(layeredVertexShader(), source);
			if (!program)
			{
				failedSources.insert(source);
				Log::log(Log::Warning, s_category, "An expression's shader does not build; it is evaluated on the CPU");
				return false;
			}

			std::map<std::string, const ArrayBase*> named;
			std::map<std::string, Texture*> textures;
			for (const ArrayBase* leaf : leaves)
			{
				Texture* texture = currentTexture(*leaf->frame());
				if (!texture)
					return false;
				named[leafName(*leaf)] = leaf;
				textures[leafName(*leaf)] = texture;
			}
			ProgramSink sink(*program, named);
			std::vector<int> indices;
			tree.setArguments(sink, indices, "");
			for (const auto& [name, leaf] : named)
				program->setArgument(name + "Stored", storedTexelMapping(*leaf));

			const GlUtils::NormalizedRange range = GlUtils::normalizedRange(type);
			const ImageDescriptor& d = target.descriptor();
			program->setArgument("kestrionOutputSize", Eigen::Vector3d(d.width, d.height, d.slices));
			program->setArgument("kestrionStoreShift", shift);
			program->setArgument("kestrionStoreScale", scale);
			program->setArgument("kestrionTextureShift", range.shift);
			program->setArgument("kestrionTextureScale", range.scale);
			if (isIntegerType(type))
			{
				program->setArgument("kestrionStoredMin", range.shift);
				program->setArgument("kestrionStoredMax", range.shift + range.scale);
			}

			glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target.id(), 0);
			const bool complete = glCheckNamedFramebufferStatus(framebuffer, GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
			if (complete)
			{
				StateGuard guard;
				WriteStagesOff capabilities;
				for (const auto& [name, unit] : sink.units())
				{
					textures[name]->bind(unit);
					glBindSampler(static_cast<GLuint>(unit), sampler(named[name]->magFilterValue(), named[name]->wrapValue()));
				}
				program->use();
				glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
				glViewport(0, 0, d.width, d.height);
				glColorMask(mask[0], mask[1], mask[2], mask[3]);
				glBindVertexArray(vertexArray);
				program->dispatch([&] { glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, d.slices); });
				for (const auto& entry : sink.units())
					glBindSampler(static_cast<GLuint>(entry.second), 0);
			}
			else
				Log::log(Log::Error, s_category, "Cannot render into a texture of " + d.toString());
			glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, 0, 0);
			return takeErrors("ExpressionGpuBackend::render") == GL_NO_ERROR && complete;
		}
	};

	ExpressionGpuBackend& ExpressionGpuBackend::instance()
	{
		// Never destroyed: its GL objects cannot be deleted at exit, when no context is current.
		static auto* backend = new ExpressionGpuBackend;
		return *backend;
	}

	void ExpressionGpuBackend::install()
	{
		ImageMath::setGpuBackend(&instance());
	}

	ExpressionGpuBackend::ExpressionGpuBackend() = default;
	ExpressionGpuBackend::~ExpressionGpuBackend() = default;

	ExpressionGpuBackend::State* ExpressionGpuBackend::state()
	{
		void* current = eglGetCurrentContext();
		if (current == EGL_NO_CONTEXT)
			return nullptr;
		if (current != m_context)
		{
			// The objects belong to another context, which need not exist any more: deleting their
			// names here could delete objects of the current context.
			(void)m_state.release();
			m_context = current;
		}
		if (!m_state)
			m_state = std::make_unique<State>();
		return m_state.get();
	}

	bool ExpressionGpuBackend::assign(const ArrayBase& output, const GlExprInterface& tree, const std::array<bool, 4>& writeMask)
	{
		std::lock_guard lock(m_mutex);
		SharedImage* frame = output.frame();
		const ImageMath::ExprInterface* e = tree.exprInterface();
		if (!frame || !e || output.leafKind() != ArrayBase::FrameLeaf || output.isBlock())
			return false;
		const ImageDescriptor d = frame->descriptor();
		if (!Texture::isSupported(d.pixelType, d.channels) || (output.elementType() && *output.elementType() != d.pixelType))
			return false;
		if (!ImageMath::internal::evaluateOnGPU(frame, output.deviceStrategy(), e->deviceStrategy()))
			return false;
		std::array<bool, 4> mask = writeMask;
		for (int c = d.channels; c < 4; ++c)
			mask[static_cast<size_t>(c)] = false;
		const bool partial = std::count(mask.begin(), mask.end(), true) < d.channels;
		const int n = e->imgDesc().channels;
		if (n < 1 || n > 4 || !(n == 1 || n == d.channels || (partial && n >= d.channels)))
			return false;
		const TreeLeaves leaves = treeLeaves(tree, d.dimensions());
		State* st = leaves.supported ? state() : nullptr;
		if (!st)
			return false;

		Texture* out = currentTexture(*frame);
		if (!out)
			return false;
		// Reading the texture being rendered into is a feedback loop: render elsewhere and copy.
		const bool readsOutput = std::any_of(leaves.leaves.begin(), leaves.leaves.end(), [frame](const ArrayBase* leaf) { return leaf->frame() == frame; });
		Texture* target = readsOutput ? st->scratchTexture(0, d) : out;
		if (!target)
			return false;
		if (readsOutput && partial)
			copyTexture(*out, *target);
		const bool stored = output.storedValuesFlag();
		if (!st->render(tree, leaves.leaves, n, *target, stored ? 0.0 : d.shift, stored ? 1.0 : d.scale, mask))
			return false;
		if (readsOutput)
			copyTexture(*target, *out);
		if (takeErrors("ExpressionGpuBackend::assign") != GL_NO_ERROR)
			return false;
		frame->setDirtyGl();
		++m_evaluations;
		return true;
	}

	bool ExpressionGpuBackend::reduce(const GlExprInterface& operand, const ImageMath::ImgOps::BinaryImgOpGl& op, Eigen::VectorXd& result,
	                                  std::vector<Eigen::Vector4i>* positions)
	{
		std::lock_guard lock(m_mutex);
		const ImageMath::ExprInterface* e = operand.exprInterface();
		const Fold fold = foldOf(op);
		if (!e || fold == Fold::Unknown)
			return false;
		const ImageDescriptor d = e->imgDesc();
		if (d.channels < 1 || d.channels > 4 || d.width < 1 || d.height < 1 || d.slices < 1)
			return false;
		const TreeLeaves leaves = treeLeaves(operand, d.dimensions());
		if (!leaves.supported)
			return false;
		const bool onGpu = std::any_of(leaves.leaves.begin(), leaves.leaves.end(), [](const ArrayBase* leaf) { return leaf->frame()->hasGl(); });
		if (e->deviceStrategy() != ImageMath::ForceGpu && !(e->deviceStrategy() == ImageMath::FollowData && onGpu))
			return false;
		State* st = state();
		if (!st)
			return false;

		// A plain image leaf is reduced in its own texture, in normalised units, and mapped afterwards:
		// stored = n * range + offset (rounded for integer frames, so extremes come out exact), then
		// the frame's mapping. Any other tree is first evaluated into a float texture.
		const auto* leaf = dynamic_cast<const ArrayBase*>(ImageMath::internal::skipTransparent(&operand));
		Texture* texture = nullptr;
		double rangeScale = 1.0, rangeShift = 0.0, scale = 1.0, shift = 0.0;
		bool roundStored = false;
		if (leaf && leaves.leaves.size() == 1)
		{
			const ImageDescriptor& fd = leaf->frame()->descriptor();
			texture = currentTexture(*leaf->frame());
			const GlUtils::NormalizedRange range = GlUtils::normalizedRange(fd.pixelType);
			rangeScale = range.scale;
			rangeShift = range.shift;
			roundStored = isIntegerType(fd.pixelType);
			if (!leaf->storedValuesFlag())
			{
				scale = fd.scale;
				shift = fd.shift;
			}
		}
		else
		{
			texture = st->scratchTexture(1, ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, d.channels));
			if (texture && !st->render(operand, leaves.leaves, d.channels, *texture, 0.0, 1.0, {true, true, true, true}))
				return false;
		}
		if (!texture)
			return false;
		// A negative mapping turns the smallest texel into the largest intensity.
		const bool flipped = scale < 0.0;
		GlReduction* reduction = &st->sum;
		if (fold != Fold::Sum)
			reduction = (fold == Fold::Max) != flipped ? static_cast<GlReduction*>(GlMaxReduction::get()) : static_cast<GlReduction*>(GlMinReduction::get());
		std::vector<Eigen::Vector3i> where;
		const std::vector<double> values = reduction->reduce(*texture, nullptr, positions && fold != Fold::Sum ? &where : nullptr);
		if (takeErrors("ExpressionGpuBackend::reduce") != GL_NO_ERROR || values.size() != static_cast<size_t>(d.channels))
			return false;

		const double pixels = static_cast<double>(d.width) * d.height * d.slices;
		result.resize(d.channels);
		for (int c = 0; c < d.channels; ++c)
		{
			const double v = values[static_cast<size_t>(c)];
			if (fold == Fold::Sum)
				result[c] = (v * rangeScale + pixels * rangeShift) / scale - pixels * shift;
			else
			{
				const double stored = v * rangeScale + rangeShift;
				result[c] = (roundStored ? std::nearbyint(stored) : stored) / scale - shift;
			}
		}
		if (positions && fold != Fold::Sum)
			for (const Eigen::Vector3i& p : where)
				positions->push_back(Eigen::Vector4i(p.x(), p.y(), p.z(), 0));
		++m_evaluations;
		return true;
	}
}
