/*
 * Draws projections of a volume texture on the GPU, one full-screen pass per matrix. For each
 * render, compute() turns the current settings into a string of define lines, program() finds or
 * compiles the matching shader variant, setUniforms() binds the textures and arguments, and the
 * square is drawn into the output through the framebuffer. The shader texts in m_sources feed
 * every variant, and the compiled variants stay in m_programs until they are evicted or new texts
 * replace them. While m_sources is empty, renders end early with a logged error.
 */
#include "projectors/GlConeBeamForward.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/GlMask.h"
#include "host/gl/GlUtils.h"
#include "host/gl/Limits.h"
#include "host/gl/ProgramUniformSink.h"
#include "host/gl/StateGuard.h"
#include "host/gl/StoredTexels.h"
#include "host/lib/ImageMathGlsl.h"

#include <Eigen/LU>
#include <epoxy/gl.h>

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.GlConeBeamForward";
		constexpr std::size_t cacheCapacity = 10;
		constexpr unsigned int glClampToEdge = 0x812F;
		constexpr unsigned int glBlend = 0x0BE2;
		// Texture units of the samplers the fragment program declares.
		constexpr int unitVolume = 0, unitDifference = 1, unitMask = 2, unitSecond = 3;
		// Must stay equal to the number of units listed above, because the mask's samplers are
		// numbered from here on.
		constexpr int ownUnits = 4;
		// The include instance of the volume mask; its identifiers keep the include's own names.
		constexpr const char* maskInstance = "mask";

		void reportShaderFailure() { Log::log(Log::Error, logCategory, "Could not instantiate shaders for forward projection."); }

		std::optional<std::string> resourceText(const char* name)
		{
			auto buffer = Resource::query(std::string("KestrionCT/Legacy/") + name);
			if (!buffer)
				return std::nullopt;
			return std::string(buffer->text());
		}

		// GLSL wants the version line ahead of everything but comments and white space, so the
		// defines go behind it and the body must not bring a version line of its own.
		std::string withHeader(const std::string& defines, const std::string& body) { return "#version 450\n" + defines + body; }

		/// `maskCode` (the mask include's instance code, may be empty) enters the fragment program
		/// behind the expression functions it may call, announced by KESTRION_INCLUDE_mask.
		std::unique_ptr<GL::Program> build(const std::string& vertex, const std::string& fragment, const std::string& defines, const std::string& maskCode = {})
		{
			std::string includes;
			if (!maskCode.empty())
				includes = std::string("#define KESTRION_INCLUDE_") + maskInstance + " 1\n" + ImageMath::glslPreamble() + GL::storedTexelFunctions() + maskCode;
			return GL::Program::create(withHeader(defines, vertex), withHeader(defines, includes + fragment));
		}

		void bindTexture(GL::Program& program, const char* name, const GL::Texture& texture, int unit, const GL::Sampler* sampler)
		{
			// A sampler object left on a unit would override the texture's own filtering and
			// wrapping, so the unit is cleared when no sampler is given.
			texture.bind(unit);
			if (sampler)
				sampler->bind(unit);
			else
				GL::Sampler::unbind(unit);
			program.setArgument(name, unit);
		}
	}

	GlConeBeamForward::GlConeBeamForward(GL::Texture& volume, std::optional<ProgramSources> program)
		: m_volume(&volume)
		, m_sampler(std::make_unique<GL::Sampler>(glClampToEdge))
	{
		m_sources = program ? useSources(std::move(*program), false) : loadSources(false);
		m_framebuffer = std::make_unique<GL::Framebuffer>();
		m_square = std::make_unique<GL::FullscreenSquare>();
	}

	GlConeBeamForward::~GlConeBeamForward() = default;

	std::optional<GlConeBeamForward::Sources> GlConeBeamForward::loadSources(bool multi)
	{
		auto vertex = resourceText("ConeBeamForward.vert");
		auto fragment = resourceText("ConeBeamForward.frag");
		// The multi-volume fragment program is the second volume's part in front of the common body.
		auto second = multi ? resourceText("ConeBeamForwardMulti.frag") : std::optional<std::string>("");
		// The second text is set for a single volume too, so finding it unset here means that a
		// needed resource could not be read.
		if (!vertex || !fragment || !second)
			return reportShaderFailure(), std::nullopt;
		return useSources(Sources{*vertex, *second + *fragment}, multi);
	}

	std::optional<GlConeBeamForward::Sources> GlConeBeamForward::useSources(Sources sources, bool multi)
	{
		// Compiling the plain variant is the trial of the new texts. It runs before the cache is
		// touched, so a failure leaves the earlier programs in place.
		auto plain = build(sources.vertex, sources.fragment, multi ? "#define MULTI\n" : "");
		if (!plain)
			return reportShaderFailure(), std::nullopt;
		// The cache key does not contain the shader texts, so variants of the former texts would
		// otherwise still be found and drawn with.
		m_programs.clear();
		// Must have the form of the key in program(): defines, a NUL, then the mask code, which is
		// empty here. A first render without options or mask then hits this entry.
		m_programs.emplace_front(std::string(multi ? "#define MULTI\n" : "") + '\0', std::move(plain));
		return sources;
	}

	void GlConeBeamForward::setSecondVolume(GL::Texture* volume)
	{
		if (volume == m_secondVolume)
			return;
		m_secondVolume = volume;
		// A failed rebuild keeps the programs there were.
		if (auto sources = loadSources(volume != nullptr))
			m_sources = std::move(sources);
	}

	void GlConeBeamForward::setMask(std::shared_ptr<const Mask> mask)
	{
		// The mask is stored even without a GL form, so mask() still returns it; usableMask() is
		// what keeps it out of renders.
		m_mask = std::move(mask);
		if (m_mask && !m_mask->glMask())
			Log::log(Log::Warning, logCategory, "Mask does not have OpenGL representation. Mask will not be used.");
	}

	const GlMask* GlConeBeamForward::usableMask() const { return m_mask ? m_mask->glMask() : nullptr; }

	void GlConeBeamForward::setUseFanBeam(bool on, double height)
	{
		m_fanBeam = on;
		m_fanBeamHeight = height;
	}

	std::string GlConeBeamForward::defines(bool difference, bool maskImage) const
	{
		// The order of the lines is fixed because the text is part of the cache key. A difference
		// image with multiply on and i0 = 1.0 gives DIFF, MULT, DETVAL. The conditions for DETVAL,
		// METAL and FANBEAM are repeated in setUniforms(), so change both places together.
		std::string out;
		auto define = [&](bool on, const char* name) {
			if (on)
				out += std::string("#define ") + name + "\n";
		};
		define(difference, "DIFF");
		define(multiply, "MULT");
		define(m_secondVolume != nullptr, "MULTI");
		define(i0 != 0.0, "DETVAL");
		define(maskImage, "MASK");
		define(difference && metalThreshold > 0.0, "METAL");
		define(metalMaskOnly, "METAL_MASK_ONLY");
		define(m_fanBeam, "FANBEAM");
		return out;
	}

	GL::Program* GlConeBeamForward::program(const std::string& defines)
	{
		const GlMask* mask = usableMask();
		const std::string maskCode = mask ? mask->instanceCode(maskInstance) : std::string();
		const std::string key = defines + '\0' + maskCode;
		for (auto it = m_programs.begin(); it != m_programs.end(); ++it)
			if (it->first == key)
			{
				// Splicing relinks the list node, so the program stays where it is in memory while
				// becoming the most recently used.
				m_programs.splice(m_programs.begin(), m_programs, it);
				return m_programs.front().second.get();
			}
		auto built = build(m_sources->vertex, m_sources->fragment, defines, maskCode);
		if (!built)
			return nullptr;
		// The new entry goes in front before the oldest is dropped from the back, so the returned
		// program is not the one evicted. The pointer holds until a later eviction or change of
		// texts.
		m_programs.emplace_front(key, std::move(built));
		if (m_programs.size() > cacheCapacity)
			m_programs.pop_back();
		return m_programs.front().second.get();
	}

	void GlConeBeamForward::setUniforms(GL::Program& program, const Eigen::Matrix4d& matrix, GL::Texture* difference, GL::Texture* maskImage) const
	{
		const ImageDescriptor& d = m_volume->descriptor();
		// The matrix must be invertible, as Eigen does not check this here.
		const Eigen::Matrix4d matInv = matrix.inverse();
		// The mask's own samplers (if any) take the units after the renderer's.
		program.reserveTextureUnits(ownUnits);
		if (const GlMask* mask = usableMask())
		{
			GL::ProgramUniformSink sink(program);
			mask->setIncludeArguments(sink, maskInstance);
			// The mask judges voxels by their stored values, as on the CPU.
			const GlUtils::NormalizedRange range = GlUtils::normalizedRange(d.pixelType);
			program.setArgument("volTypeShift", range.shift);
			program.setArgument("volTypeScale", range.scale);
		}
		bindTexture(program, "vol", *m_volume, unitVolume, m_sampler.get());
		if (difference)
			bindTexture(program, "proj", *difference, unitDifference, nullptr);
		if (maskImage)
			bindTexture(program, "mask", *maskImage, unitMask, nullptr);
		program.setArgument("matInv", matInv);
		// A value set by the caller is passed on as it is. Otherwise the stored value shift - 1024
		// is converted to the texture's normalised range and kept from going below 0; a shift of
		// 1024 gives stored value 0.
		program.setArgument("minVal", m_minVal ? *m_minVal : std::max(0.0, GlUtils::storageToNormalized(d.shift - 1024.0, d.pixelType)));
		program.setArgument("vbox", Eigen::Vector3d(d.extent()));
		program.setArgument("vofs", volumeOffset);
		if (m_secondVolume)
		{
			const ImageDescriptor& d2 = m_secondVolume->descriptor();
			bindTexture(program, "vol2", *m_secondVolume, unitSecond, m_sampler.get());
			program.setArgument("vbox2", Eigen::Vector3d(d2.extent()));
			program.setArgument("stepRatio", float(d2.spacing.x() / d.spacing.x()));
		}
		program.setArgument("step", float(1.0 / d.width));
		// Sent as a reciprocal, so scale must not be 0; a scale of 2 arrives as 0.5.
		program.setArgument("scale", float(1.0 / scale));
		if (i0 != 0.0)
		{
			// In physical units, width times spacing enters as a product, so resampling at the
			// same extent keeps the factor: width 500 at spacing 1.0 and width 1000 at 0.5 both
			// give about 117.6 for scale 1.
			const double attScale = physicalUnits ? 1.0 / (d.width * scale) / (0.001 * d.spacing.x() * 0.017) : 0.12022812;
			program.setArgument("attScale", float(attScale));
			program.setArgument("i0", float(i0));
		}
		if (difference && metalThreshold > 0.0)
			program.setArgument("metalThreshold", float(metalThreshold));
		if (m_fanBeam)
		{
			auto far = [&](double y) {
				const Eigen::Vector4d p = matInv * Eigen::Vector4d(0.0, y, 1.0, 1.0);
				return Eigen::Vector3d(p.head<3>() / p.w());
			};
			// Distance in the world from the centre of the far plane to its upper edge, that is
			// half its height. A fan-beam height of 300 over a distance of 200 gives 0.5 * 300 /
			// 200 = 0.75.
			const double distance = (far(1.0) - far(0.0)).norm();
			program.setArgument("yScaleFarPlane", float(m_fanBeamHeight == 0.0 ? 0.0 : 0.5 * m_fanBeamHeight / distance));
		}
	}

	void GlConeBeamForward::compute(GL::Texture* output, const Eigen::Matrix4d& matrix, GL::Texture* difference, GL::Texture* maskImage)
	{
		if (!output)
			return;
		// Without programs (their creation failed and was reported) nothing can be drawn.
		if (!m_sources || !m_volume)
			return reportShaderFailure();
		GL::StateGuard state;
		GL::CapabilityGuard blending(glBlend, false);
		// The local variable hides the method of the same name, hence the explicit this.
		GL::Program* program = this->program(defines(difference != nullptr, maskImage != nullptr));
		if (!program)
			return reportShaderFailure();
		if (!m_framebuffer->attach(*output))
			return;
		m_framebuffer->bind();
		program->use();
		setUniforms(*program, matrix, difference, maskImage);
		m_square->draw();
		m_framebuffer->detachAll();
		// These are the units that may have received m_sampler; bindTexture() already leaves the
		// difference and mask image units without one.
		for (int unit : {unitVolume, unitSecond})
			GL::Sampler::unbind(unit);
		// Covers the mask's units as well as the renderer's, and so has to run before the
		// reservation is released.
		for (int unit = 0; unit < program->reservedTextureUnits(); ++unit)
			glBindTextureUnit(static_cast<GLuint>(unit), 0);
		program->releaseTextureUnits();
	}

	void GlConeBeamForward::compute(const std::vector<GL::Texture*>& outputs, const std::vector<Eigen::Matrix4d>& matrices,
		const std::vector<GL::Texture*>& differences, const std::vector<GL::Texture*>* maskImages)
	{
		// Surplus entries are ignored: three outputs with two matrices render two images.
		const std::size_t n = std::min(outputs.size(), matrices.size());
		for (std::size_t i = 0; i < n; ++i)
		{
			// With two mask images for three frames, the third frame is rendered without one.
			GL::Texture* mask = nullptr;
			if (maskImages)
				mask = maskImages->size() == 1 ? maskImages->front() : i < maskImages->size() ? (*maskImages)[i] : nullptr;
			compute(outputs[i], matrices[i], i < differences.size() ? differences[i] : nullptr, mask);
		}
		GL::finish();
	}
}
