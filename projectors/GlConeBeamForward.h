#pragma once
// Digitally reconstructed radiographs of a volume texture: one full-screen pass per projection
// matrix (world mm to the output's normalised device coordinates; the caller composes it with the
// volume's pose). The volume occupies the box of its extent centred on `volumeOffset`. Variants
// (difference image, second volume, detector intensities, mask image, metal, fan beam) are
// preprocessor defines of the fragment program; see frame/shaders/Legacy/ConeBeamForward.frag for
// what each writes. A volume mask with a GL form enters the program as the include instance
// "mask" and leaves the voxels outside it out of the integral.
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/Program.h"
#include "host/gl/Sampler.h"
#include "host/gl/Texture.h"
#include "host/lib/Mask.h"

#include <Eigen/Core>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion::CT
{
	class GlConeBeamForward
	{
	public:
		/// A program of the caller's in place of the repository's single-volume one: its vertex
		/// and fragment texts (without a version line), from which every variant is compiled as
		/// from the repository's, the define lines in front of both.
		struct ProgramSources
		{
			std::string vertex;
			std::string fragment;
		};

		/// Needs the caller's current GL context; a failure to build the programs (the caller's
		/// program when given, else the repository's) is logged and leaves a renderer that draws
		/// nothing. A later setSecondVolume with a new volume replaces the caller's program by the
		/// repository's.
		explicit GlConeBeamForward(GL::Texture& volume, std::optional<ProgramSources> program = std::nullopt);
		~GlConeBeamForward();
		GlConeBeamForward(const GlConeBeamForward&) = delete;
		GlConeBeamForward& operator=(const GlConeBeamForward&) = delete;

		void setVolume(GL::Texture* volume) { m_volume = volume; }
		/// A new second volume switches to the multi-volume program (null switches back).
		void setSecondVolume(GL::Texture* volume);
		void setMinVal(double value) { m_minVal = value; }
		std::optional<double> minVal() const { return m_minVal; }
		void setUseFanBeam(bool on, double height);
		bool useFanBeam() const { return m_fanBeam; }
		/// Restricts the integral to the voxels of the volume inside the mask; null clears it. A mask
		/// without a GL form is refused with a warning (renders then run without a mask).
		void setMask(std::shared_ptr<const Mask> mask);
		const std::shared_ptr<const Mask>& mask() const { return m_mask; }

		/// Renders one DRR into `output` (a null output does nothing).
		void compute(GL::Texture* output, const Eigen::Matrix4d& matrix, GL::Texture* difference = nullptr, GL::Texture* maskImage = nullptr);
		/// Renders min(outputs, matrices) DRRs in order and waits for the GPU once at the end. A
		/// single mask image serves every frame; otherwise frame i takes difference and mask image
		/// i when the lists are long enough.
		void compute(const std::vector<GL::Texture*>& outputs, const std::vector<Eigen::Matrix4d>& matrices, const std::vector<GL::Texture*>& differences,
			const std::vector<GL::Texture*>* maskImages = nullptr);

		/// The define lines of the program variant for a render with or without a difference and a
		/// mask image.
		std::string defines(bool difference, bool maskImage) const;
		/// Whether programs could be built.
		bool hasPrograms() const { return m_sources.has_value(); }
		/// Number of compiled variants kept (at most 10).
		std::size_t cachedPrograms() const { return m_programs.size(); }

		double scale = 1.0;
		/// Unattenuated intensity; non-zero switches to detector intensities.
		double i0 = 0.0;
		double metalThreshold = 0.0;
		bool multiply = false;
		bool metalMaskOnly = false;
		bool physicalUnits = false;
		Eigen::Vector3d volumeOffset = Eigen::Vector3d::Zero();

	private:
		using Sources = ProgramSources;
		/// The vertex and fragment texts of the single- or multi-volume program; empty (logged) when
		/// a resource is missing or the plain variant does not compile.
		std::optional<Sources> loadSources(bool multi);
		/// `sources` when their plain variant compiles (it then starts the cache anew); empty,
		/// logged, otherwise.
		std::optional<Sources> useSources(Sources sources, bool multi);
		/// The mask that takes part in renders: set and with a GL form.
		const GlMask* usableMask() const;
		GL::Program* program(const std::string& defines);
		void setUniforms(GL::Program& program, const Eigen::Matrix4d& matrix, GL::Texture* difference, GL::Texture* maskImage) const;

		GL::Texture* m_volume;
		GL::Texture* m_secondVolume = nullptr;
		std::optional<Sources> m_sources;
		/// Compiled variants by define string and mask code, most recently used first.
		std::list<std::pair<std::string, std::unique_ptr<GL::Program>>> m_programs;
		std::optional<double> m_minVal;
		bool m_fanBeam = false;
		double m_fanBeamHeight = 0.0;
		std::shared_ptr<const Mask> m_mask;
		std::unique_ptr<GL::Sampler> m_sampler;
		std::unique_ptr<GL::Framebuffer> m_framebuffer;
		std::unique_ptr<GL::FullscreenSquare> m_square;
	};
}
