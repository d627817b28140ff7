/*
 * Turns a cone-beam projection set into a CT volume by keeping four things in step: two image
 * descriptors, the image set built from them, an optimisation problem and its solver. Setters,
 * settings and parameter signals mostly just record a change and raise a dirty flag; compute then
 * checks everything, builds what is dirty and runs the solver on the shared set. The problem must
 * be chosen before the solver, because a solver is created for one particular problem and dropped
 * with it. Refused input is kept as text rather than thrown, and compute stops on it before
 * allocating. The finished set leaves through takeOutput, while a plain pointer to it stays
 * behind.
 */
#include "reconstruction/ReconstructionAlgorithm.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "frame/CTFactories.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SettingLimits.h"
#include "host/core/StringUtils.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlCBCTProjector.h"
#include "solvers/Functional.h"
#include "solvers/LinearResidual.h"
#include "solvers/OptimizationProblem.h"
#include "solvers/Solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include <unistd.h>

namespace Kestrion::CT
{
	namespace
	{
		constexpr PropertiesDetail::ParamType kChoiceType = PropertiesDetail::ParamType(9);

		// Appends the choice last, so the names a and b give "a,b,none" and an empty list gives
		// just "none".
		std::string withNone(std::vector<std::string> names)
		{
			names.push_back("none");
			return String::join(names, ",");
		}

		// Follows problem, data term and residual to the operator and gives null at the first
		// missing link. The pointer belongs to the problem, so it must be used before that problem
		// is replaced.
		const LinearOperator* operatorOf(const OptimizationProblem* problem)
		{
			const Functional* data = problem ? problem->dataTerm() : nullptr;
			const LinearResidual* r = data ? data->residual() : nullptr;
			return r ? r->A() : nullptr;
		}

		constexpr const char* kCategory = "CT.Reconstruction";
		constexpr const char* kSizeKeys[] = {"width", "height", "slices"};

		/// The descriptor with its layout's limits, so that the host's check and the settings
		/// listing see them; a refused value is written as it was given, for the check to name it.
		void writeDescriptor(const ImageDescriptorWorld& d, Properties& block, const std::map<std::string, std::string>& refused)
		{
			block.setParam("type", static_cast<int>(d.descriptor.pixelType));
			block.setParam("width", d.descriptor.width);
			block.setParam("height", d.descriptor.height);
			block.setParam("slices", d.descriptor.slices);
			block.setParam("spacing", d.descriptor.spacing);
			// Only the translation column of the matrix is written; a rotation in the descriptor
			// does not appear in the settings.
			block.setParam("center", Eigen::Vector3d(d.matrixToWorld.block<3, 1>(0, 3)));
			block.setParam("channels", d.descriptor.channels);
			block.setParam("shift", d.descriptor.shift);
			block.setParam("scale", d.descriptor.scale);
			block.setParam("metric", d.descriptor.isMetric);
			// These four are written for information: readDescriptor does not take them back.
			for (const char* hidden : {"channels", "shift", "scale", "metric"})
				block.setParamAttributes(hidden, {{"hidden", "true"}});
			// Has to follow the typed values above, because it overwrites the accepted value under
			// the same key with the refused text.
			for (const auto& [key, text] : refused)
				block.setParamText(key, text);
			for (const char* key : kSizeKeys)
				SettingLimits::mark(block, key, 1.0, double(std::numeric_limits<int>::max()));
			SettingLimits::mark(block, "spacing", 0.0, std::nullopt, true);
			SettingLimits::mark(block, "center", std::nullopt, std::nullopt);
		}

		/// The block's values over `d`. A size below 1, a spacing that is not positive and finite in
		/// every component or an unknown pixel type keeps the old value and is recorded in
		/// `refused` with the text given, which a valid value given later clears.
		void readDescriptor(const Properties& block, ImageDescriptorWorld& d, std::map<std::string, std::string>& refused)
		{
			// A key missing from the block leaves an earlier refusal standing, so a partial block
			// cannot clear it by accident. A null entry is stored as empty text, which refusal()
			// shows as "(none)".
			const auto given = [&](const char* key, bool valid) {
				const PropertiesDetail::Entry* e = block.entry(key);
				if (!e)
					return;
				if (valid)
					refused.erase(key);
				else
					refused[key] = e->null ? std::string() : e->text;
			};
			int type = static_cast<int>(d.descriptor.pixelType);
			const bool typeValid = block.param("type", type) && isValidPixelType(static_cast<PixelType>(type));
			if (typeValid)
				d.descriptor.pixelType = static_cast<PixelType>(type);
			given("type", typeValid);
			// Each size is judged alone: with width 0 and height 256 the height is taken, the old
			// width stays and "width" is recorded as refused.
			for (auto [key, target] : {std::pair{kSizeKeys[0], &d.descriptor.width}, {kSizeKeys[1], &d.descriptor.height}, {kSizeKeys[2], &d.descriptor.slices}})
			{
				int v = *target;
				const bool valid = block.param(key, v) && v >= 1;
				if (valid)
					*target = v;
				given(key, valid);
			}
			Eigen::Vector3d spacing = d.descriptor.spacing;
			// The vector is taken whole or not at all: (0.5, 0.5, 0) is refused and leaves all
			// three old components. The finite test also stops infinity, which would pass the
			// comparison with 0.
			const bool spacingValid = block.param("spacing", spacing) && spacing.allFinite() && (spacing.array() > 0.0).all();
			if (spacingValid)
				d.descriptor.spacing = spacing;
			given("spacing", spacingValid);
			// Applied by the caller, which compares it with the current centre.
			Eigen::Vector3d centre = Eigen::Vector3d::Zero();
			// Only validates and records here; a refused centre does not touch `d`.
			given("center", block.param("center", centre) && centre.allFinite());
		}

		/// "BLOCK/KEY = VALUE: reason" of the first refused entry, or nothing.
		std::optional<std::string> refusal(const char* block, const std::map<std::string, std::string>& refused)
		{
			if (refused.empty())
				return std::nullopt;
			// The map is sorted by key, so with both width and height refused it is height that
			// gets named; width comes up once height is valid.
			const auto& [key, text] = *refused.begin();
			const bool size = std::find(std::begin(kSizeKeys), std::end(kSizeKeys), key) != std::end(kSizeKeys);
			// The last case is spacing, the one key left among those readDescriptor can record.
			const char* why = key == "type"     ? "is not a pixel type"
			                  : size            ? "must be a whole number of at least 1"
			                  : key == "center" ? "must be three finite numbers (mm)"
			                                    : "must be three positive numbers (mm)";
			// A width of 0 reads "VolumeDescriptor/width = 0: must be a whole number of at least
			// 1".
			return std::string(block) + "/" + key + " = " + String::printable(text.empty() ? std::string("(none)") : text, 64) + ": " + why;
		}

		/// Bytes of an image of the descriptor, as a double so that no size overflows.
		double bytesOf(const ImageDescriptor& d) { return double(d.width) * d.height * d.slices * std::max(1, d.channels) * double(pixelTypeSize(d.pixelType)); }

		std::string layoutText(const ImageDescriptor& d)
		{
			return std::to_string(d.width) + " x " + std::to_string(d.height) + " x " + std::to_string(d.slices) + " voxels";
		}
	}

	ReconstructionAlgorithm::ReconstructionAlgorithm(SharedImageSet& projections, SharedImageSet* initial)
		: m_volumeDescriptor(ImageDescriptor(PixelType::Float, 512, 512, 512))
		, m_outerDescriptor(ImageDescriptor(PixelType::Float, 128, 128, 128))
		, m_projections(projections)
		, m_initial(initial)
	{
		// Replaces the 512-cubed default before the voxel size is derived below, so the division
		// uses the initial volume's own width.
		if (m_initial && m_initial->get(0))
			m_volumeDescriptor = m_initial->get(0)->descriptorWorld();

		ConeBeamMetadata* metadata = ConeBeamMetadata::get(m_projections);
		double extent = 512.0;
		// Without metadata there is no geometry: a projector built on the set would project nothing
		// meaningful, so nothing is built on it.
		if (!metadata)
		{
			m_projectionsRefusal = "The projection set carries no cone-beam metadata and cannot be reconstructed";
			Log::log(Log::Error, "CT.Reconstruction", m_projectionsRefusal);
		}
		else
		{
			if (metadata->usingLegacyGeometry())
			{
				// The replacement value is stored in the projections' metadata itself, so whoever
				// reads that set later sees 512 as well.
				if (metadata->geometry().reconSize == 0.0)
				{
					Log::log(Log::Warning, kCategory, "The projections' reconSize is 0: the volume spans the default 512 mm");
					metadata->geometry().reconSize = 512.0;
				}
				extent = metadata->geometry().reconSize;
			}
			else
			{
				if (metadata->p_reconSize.value() == 0.0)
				{
					Log::log(Log::Warning, kCategory, "The projections' reconSize is 0: the volume spans the default 512 mm");
					metadata->p_reconSize.setValue(512.0);
				}
				extent = metadata->p_reconSize.value();
			}
		}
		// An extent of 512 mm over 512 voxels gives 1 mm, and 256 mm gives 0.5 mm. Only the width
		// counts, so the voxels are cubes and the extent holds along the width. With an initial
		// volume the value serves only the outer region's default spacing.
		const double s = extent / m_volumeDescriptor.descriptor.width;
		// Switching the mode on here runs no handler, since the signals are connected at the end
		// of the constructor; the first updateVolume brings in both images.
		if (initialHasOuterRegion())
		{
			m_outerDescriptor = m_initial->get(1)->descriptorWorld();
			p_regionOfInterestEnabled.setValue(true);
		}
		if (!m_initial)
		{
			m_volumeDescriptor.descriptor.spacing = Eigen::Vector3d::Constant(s);
			m_volumeDescriptor.descriptor.isMetric = true;
			if (metadata && metadata->usingLegacyGeometry())
			{
				m_volumeDescriptor.matrixToWorld = Eigen::Matrix4d::Identity();
				// The translation of the inverted matrix is the iso-centre's position; the
				// identity set before it keeps the volume's axes parallel to the world's.
				m_volumeDescriptor.matrixToWorld.block<3, 1>(0, 3) = metadata->geometry().isoMatrix().inverse().block<3, 1>(0, 3);
			}
		}

		// An unset outer spacing covers twice the volume's extent at a quarter of its resolution
		// by default; an outer region larger than the volume counts as the same size, so that the
		// spacing never becomes 0.
		if (m_outerDescriptor.descriptor.spacing == Eigen::Vector3d::Ones())
		{
			const ImageDescriptor& v = m_volumeDescriptor.descriptor;
			ImageDescriptor& o = m_outerDescriptor.descriptor;
			const Eigen::Vector3i volumeSize(v.width, v.height, v.slices), outerSize(o.width, o.height, o.slices);
			// By default 512 / 128 = 4, times 2 and 1 mm gives 8 mm, so 128 outer voxels span 1024
			// mm around a 512 mm volume. The division is between integers: a volume of 100 voxels
			// gives 0, which is raised to 1 and yields twice the fine voxel size.
			for (int axis = 0; axis < 3; ++axis)
				o.spacing[axis] = 2.0 * std::max(1, volumeSize[axis] / std::max(1, outerSize[axis])) * s;
			o.isMetric = true;
		}

		m_output = std::make_unique<SharedImageSet>();
		m_output->setModality(Data::Modality::CT);
		// A non-owning alias that stays set after takeOutput has moved the ownership away. It must
		// be set before problemChanged runs below, which dereferences it.
		m_volume = m_output.get();
		// Built at the first compute, so that a volume described by the settings is the first one
		// allocated (the default is 512^3 floats).
		m_volumeDirty = true;

		p_problem.setType(kChoiceType);
		p_problem.setAttribute("values", withNone(Singleton<OptimizationProblemFactory>::instance().availableTypes()));
		p_problem.setLabel("Problem");
		// Called directly to bring the choices and the problem in line with the parameter's
		// starting value; the connection comes afterwards, so this does not run twice.
		problemChanged();
		p_problem.signalValueChanged.connect(this, [this] { problemChanged(); });
		p_solver.setType(kChoiceType);
		setSolverChoices(withNone(Singleton<SolverFactory>::instance().availableTypes()));
		p_solver.setLabel("Solver");
		solverChanged();
		p_solver.signalValueChanged.connect(this, [this] { solverChanged(); });
		p_regionOfInterestEnabled.signalValueChanged.connect(this, [this] { regionOfInterestChanged(); });
		p_regionOfInterestEnabled.setLabel("ROI");
	}

	ReconstructionAlgorithm::~ReconstructionAlgorithm()
	{
		// Comes first so that no parameter signal can call a handler while the members are being
		// torn down.
		disconnectAllSignals();
		m_output.reset();
		// The solver refers to the problem.
		m_solver.reset();
		m_problem.reset();
	}

	// With a null `out` this only answers whether the data fit; otherwise the caller receives a
	// new object to own. The two sets may come in either order, but two projection sets are
	// refused, because the second one must be a CT volume that is not empty.
	bool ReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		SharedImageSet* projections = nullptr;
		for (Data* d : data)
			if (auto* set = dynamic_cast<SharedImageSet*>(d); set && set->modality() == Data::Modality::Xray && Utils::isConeBeamData(*set))
			{
				projections = set;
				break;
			}
		if (!projections)
			return false;
		SharedImageSet* initial = nullptr;
		if (data.size() == 2)
		{
			Data* other = data.get(0) == projections ? data.get(1) : data.get(0);
			initial = dynamic_cast<SharedImageSet*>(other);
			if (!initial || initial->modality() != Data::Modality::CT || initial->empty())
				return false;
		}
		if (out)
			*out = new ReconstructionAlgorithm(*projections, initial);
		return true;
	}

	void ReconstructionAlgorithm::setSolverChoices(const std::string& values) { p_solver.setAttribute("values", values); }

	void ReconstructionAlgorithm::problemChanged()
	{
		p_solver.setValue(std::string("none"));
		// The old solver refers to the old problem, so it has to go before m_problem is replaced.
		// The reset is explicit because on the constructor's call p_solver's signal is not
		// connected yet.
		m_solver.reset();
		m_solverRefusal.clear();
		if (p_problem.value() == "none" || !m_projectionsRefusal.empty())
		{
			// Clearing the choice to "none" is normal and stays silent; only an attempt to pick a
			// problem on refused projections is logged.
			if (p_problem.value() != "none")
				Log::log(Log::Error, "CT.Reconstruction", m_projectionsRefusal);
			m_problem.reset();
			// With usable projections and no problem, every registered solver is listed; the list
			// is narrowed once there is a problem to test against.
			setSolverChoices(m_projectionsRefusal.empty() ? withNone(Singleton<SolverFactory>::instance().availableTypes()) : std::string("none"));
			return;
		}
		// The projector is bound to the image set rather than to an image, so it can be built
		// while the set is still empty.
		auto projector = std::make_unique<GlCBCTProjector>(*m_volume, m_projections);
		// Read while m_problem still holds the old operator, then copied through a settings block
		// into the new projector. Without a previous problem the projector keeps its own defaults.
		if (const LinearOperator* previous = operatorOf(m_problem.get()))
		{
			Properties settings;
			previous->configuration(&settings);
			projector->configure(&settings);
		}
		auto problem = Singleton<OptimizationProblemFactory>::instance().create(p_problem.value(), *m_volume, std::move(projector), m_projections);
		m_problem = std::move(problem);
		// A factory that makes no problem leaves "none" as the only solver choice.
		setSolverChoices(m_problem ? withNone(Singleton<SolverFactory>::instance().compatibleTypes(*m_problem)) : std::string("none"));
	}

	void ReconstructionAlgorithm::solverChanged()
	{
		auto& factory = Singleton<SolverFactory>::instance();
		const std::string name = p_solver.value();
		m_solver.reset();
		m_solverRefusal.clear();
		if (!m_problem || name == "none")
		{
			// Keeps setValue from calling this method again. A solver name set while there is no
			// problem thus falls back to "none", which is why the problem has to be chosen first.
			SignalBlocker block(p_solver.signalValueChanged);
			p_solver.setValue(std::string("none"));
			return;
		}
		// Another solver in its place would hand out its result as the chosen one's.
		if (!factory.isCompatible(name, *m_problem))
		{
			// The parameter keeps the refused name and m_solver stays null; compute then reports
			// the text stored here instead of its general message.
			const auto compatible = factory.compatibleTypes(*m_problem);
			m_solverRefusal = "Solver " + name + " cannot solve the problem " + p_problem.value() + "; solvers for it: " +
			                  (compatible.empty() ? std::string("none") : String::join(compatible, ", "));
			Log::log(Log::Error, "CT.Reconstruction", m_solverRefusal);
			return;
		}
		m_solver = factory.create(name, *m_problem);
		if (!m_solver)
		{
			m_solverRefusal = "Solver " + name + " could not be created";
			Log::log(Log::Error, "CT.Reconstruction", m_solverRefusal);
		}
	}

	// Gives an empty string when the volume can be used. Refused settings are looked at before
	// memory, and those of the volume before those of the outer region.
	std::string ReconstructionAlgorithm::volumeRefusal() const
	{
		// An initial volume is used as it is; its descriptor settings are read-only.
		if (!m_initial)
			if (const auto why = refusal("VolumeDescriptor", m_volumeRefused))
				return *why;
		if (!initialHasOuterRegion())
			if (const auto why = refusal("ROIVolumeDescriptor", m_outerRefused))
				return *why;
		// An initial volume or one that is already built needs no new image from the description,
		// so its size is not weighed against memory.
		if (m_initial || !m_volumeDirty)
			return {};
		const ImageDescriptor& v = m_volumeDescriptor.descriptor;
		// The default of 512 cubed voxels at 4 bytes comes to about 0.54 GB; an outer region of
		// 128 cubed adds about 0.008 GB. The outer figure uses the requested layout, before the
		// spacing is snapped.
		double bytes = bytesOf(v);
		if (p_regionOfInterestEnabled.value() && !initialHasOuterRegion())
			bytes += bytesOf(m_outerDescriptor.descriptor);
		const double memory = double(::sysconf(_SC_PHYS_PAGES)) * double(::sysconf(_SC_PAGESIZE));
		// sysconf returns -1 when it has no answer; a product that is negative for that reason
		// skips the check rather than refusing every volume.
		if (memory > 0.0 && bytes > memory)
		{
			char text[160];
			std::snprintf(text, sizeof(text), "needs %.3g GB, more than the %.3g GB of memory of this machine", bytes / 1e9, memory / 1e9);
			return "The volume of " + layoutText(v) + " (VolumeDescriptor width, height, slices) " + text;
		}
		return {};
	}

	void ReconstructionAlgorithm::setVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool defer)
	{
		// Set before the comparison: confirming the default by passing an equal descriptor still
		// counts as giving one and silences compute's warning. Earlier refusals go too, since the
		// whole description is replaced.
		m_volumeGiven = true;
		m_volumeRefused.clear();
		if (descriptor.isApprox(m_volumeDescriptor, 64))
			return;
		m_volumeDescriptor = descriptor;
		if (defer)
			m_volumeDirty = true;
		else
			updateVolume();
		signalParametersChanged.emitSignal();
	}

	void ReconstructionAlgorithm::updateVolume()
	{
		if (m_initial)
		{
			// The initial images are cloned only into an empty set, so a later rebuild keeps what
			// the set holds by then instead of starting from the initial volume again.
			if (m_volume->empty())
				for (int i = 0; i < m_initial->size(); ++i)
				{
					m_volume->add(std::shared_ptr<SharedImage>(m_initial->get(i)->clone()));
					m_volume->setMask(i, m_initial->mask(i));
				}
		}
		else
		{
			ImageDescriptor d = m_volumeDescriptor.descriptor;
			// Matches the lower bound used in bytesOf, so the memory estimate and the image agree
			// on the channel count.
			d.channels = std::max(1, d.channels);
			auto image = std::make_shared<SharedImage>(d);
			// Replacing in place keeps the fine volume at index 0 and an outer region at index 1.
			if (m_volume->empty())
				m_volume->add(image);
			else
				m_volume->replace(0, image);
		}
		m_level = 0.0;
		m_window = 1.0;
		if (SharedImage* first = m_volume->get(0))
		{
			first->setMatrixToWorld(m_volumeDescriptor.matrixToWorld);
			// Depends on the order of the PixelType enumerators: UInt and the types declared
			// before it get the shift and scale of the parameter, which override those in the
			// descriptor.
			if (first->descriptor().pixelType <= PixelType::UInt)
			{
				ImageDescriptor d = first->descriptor();
				d.shift = p_shiftAndScale.value().x();
				d.scale = p_shiftAndScale.value().y();
				first->setDescriptor(d);
				m_volume->components().getOrCreate<DisplayOptions2d>(*m_volume).setWindowing(m_level, m_window);
			}
		}
		// Must follow the adding of image 0: on an empty set updateRegionOfInterestVolume would
		// call back into this method.
		if (p_regionOfInterestEnabled.value())
			updateRegionOfInterestVolume();
		m_volume->setSelection(Selection::fromAll(m_volume->size()));
		m_volumeDirty = false;
	}

	bool ReconstructionAlgorithm::initialHasOuterRegion() const { return m_initial && m_initial->size() == 2; }

	void ReconstructionAlgorithm::setOuterRegionVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool defer)
	{
		// Unlike setVolumeDescriptor this does not compare with the current value, so each call
		// rebuilds or marks and signals. While the mode is off the descriptor is merely stored for
		// when it is switched on.
		m_outerRefused.clear();
		m_outerDescriptor = descriptor;
		if (defer)
			m_outerDirty = true;
		else
			updateRegionOfInterestVolume();
		signalParametersChanged.emitSignal();
	}

	void ReconstructionAlgorithm::regionOfInterestChanged()
	{
		if (!p_regionOfInterestEnabled.value())
		{
			// Dropping image 1 leaves m_outerDescriptor as it is, so switching the mode on again
			// restores the same request.
			if (m_volume->size() > 1)
				m_volume->remove(1);
			return;
		}
		// A volume that has not been built yet is built with its outer region at the next compute.
		if (m_volumeDirty)
			m_outerDirty = true;
		else
			updateVolume();
		// Reached only when the mode was switched on; switching it off returns above without this
		// signal.
		signalVolumeChanged.emitSignal();
	}

	void ReconstructionAlgorithm::updateRegionOfInterestVolume()
	{
		if (!p_regionOfInterestEnabled.value())
			return;
		if (m_volume->empty())
		{
			// Builds the outer region too.
			updateVolume();
			return;
		}
		std::shared_ptr<SharedImage> outer;
		std::shared_ptr<const Mask> mask;
		if (initialHasOuterRegion())
		{
			// The outer region came with the initial volume; it is only brought back after the mode
			// was switched off and on again.
			if (m_volume->size() < 2)
			{
				outer = std::shared_ptr<SharedImage>(m_initial->get(1)->clone());
				mask = m_initial->mask(1);
			}
		}
		else
		{
			const ImageDescriptor& v = m_volumeDescriptor.descriptor;
			const ImageDescriptor& o = m_outerDescriptor.descriptor;
			const Eigen::Vector3d volumeExtent = v.extent(), outerExtent = o.extent();
			const Eigen::Vector3d volumeCentre = m_volumeDescriptor.matrixToWorld.block<3, 1>(0, 3);
			const Eigen::Vector3d outerCentre = m_outerDescriptor.matrixToWorld.block<3, 1>(0, 3);
			// Guards the divisions below. The negated comparisons also catch NaN, which compares
			// false with everything. On refusal the set and the dirty flag stay as they were.
			if (!(o.spacing.array() > 0.0).all() || !o.spacing.allFinite() || !(volumeExtent.array() > 0.0).all() || !outerCentre.allFinite())
			{
				Log::log(Log::Error, "CT.Reconstruction", "The outer region needs a positive spacing and a volume of positive extent");
				return;
			}
			ImageDescriptor d = o;
			Eigen::Vector3d low, high;
			Eigen::Vector3i size, below, inside;
			// Take a 100 mm volume, a requested spacing of 30 mm and a 160 mm box, all centred on
			// 0. Then inner = ceil(3.33) = 4 and g = 25 mm; each side needs ceil(30 / 25) = 2
			// shell voxels, so the box runs from -100 to 100 mm with 8 voxels, of which below = 2
			// and inside = 4. Rounding inner up means g never exceeds the requested spacing.
			for (int axis = 0; axis < 3; ++axis)
			{
				const double volumeLow = volumeCentre[axis] - 0.5 * volumeExtent[axis];
				const double volumeHigh = volumeCentre[axis] + 0.5 * volumeExtent[axis];
				const double inner = std::ceil(volumeExtent[axis] / o.spacing[axis]);
				// The fine volume covers a whole number of outer voxels.
				const double g = volumeExtent[axis] / inner;
				// A requested box that does not enclose the volume on a side gets no shell there.
				const double lower = std::max(0.0, std::ceil((volumeLow - (outerCentre[axis] - 0.5 * outerExtent[axis])) / g));
				const double upper = std::max(0.0, std::ceil((outerCentre[axis] + 0.5 * outerExtent[axis] - volumeHigh) / g));
				low[axis] = volumeLow - lower * g;
				high[axis] = volumeHigh + upper * g;
				d.spacing[axis] = g;
				// The quotient is whole by construction but may land just under it in floating
				// point; truncating would lose a voxel, so it is rounded.
				size[axis] = static_cast<int>(std::lround((high[axis] - low[axis]) / g));
				below[axis] = static_cast<int>(lower);
				inside[axis] = static_cast<int>(inner);
			}
			d.width = size.x();
			d.height = size.y();
			d.slices = size.z();
			outer = std::make_shared<SharedImage>(d);
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			// The centre of the snapped box, which can differ from the requested centre when the
			// two sides round to different shells.
			toWorld.block<3, 1>(0, 3) = 0.5 * (low + high);
			outer->setMatrixToWorld(toWorld);
			// The outer region counts only around the fine volume: its footprint is masked out.
			auto crop = std::make_shared<CroppingMask>(size);
			// The borders are counted in voxels on the low and high side: in the example above 2
			// and 8 - 2 - 4 = 2, leaving the middle 4 voxels as the footprint.
			crop->setBorder(below, size - below - inside);
			crop->setInverted(true);
			mask = std::move(crop);
		}
		// Null here means that the initial volume's own outer region is still in the set; its
		// image and mask are left alone.
		if (outer)
		{
			// New images start at zero: the outer region holds nothing before a solve.
			if (m_volume->size() == 1)
				m_volume->add(outer);
			else
				m_volume->replace(1, outer);
			m_volume->setMask(1, mask);
		}
		m_volume->setSelection(Selection::fromAll(m_volume->size()));
		m_outerDirty = false;
	}

	void ReconstructionAlgorithm::compute()
	{
		// Failure is assumed from the start, so each early return below leaves a failing status
		// and takeOutput cannot hand out the result of an earlier run.
		m_status = Error;
		m_solved = false;
		if (!m_projectionsRefusal.empty())
		{
			Log::log(Log::Error, "CT.Reconstruction", m_projectionsRefusal);
			return;
		}
		// Checked before the volume is made: a run that cannot solve allocates nothing.
		if (!m_solver)
		{
			if (m_solverRefusal.empty())
				Log::log(Log::Error, "", "No solver set");
			else
				Log::log(Log::Error, "CT.Reconstruction", m_solverRefusal);
			return;
		}
		// Hosts check the limits before compute; a caller that did not is refused here all the same.
		if (const auto problem = settingsProblem())
		{
			Log::log(Log::Error, kCategory, *problem);
			m_status = Unusable;
			return;
		}
		if (const std::string why = volumeRefusal(); !why.empty())
		{
			Log::log(Log::Error, kCategory, why);
			m_status = Unusable;
			return;
		}
		// Building the volume clears the dirty flag, so repeated runs on the same default volume
		// do not warn again.
		if (m_volumeDirty && !m_initial && !m_volumeGiven)
			Log::logLazy(Log::Warning, kCategory, [&] {
				const ImageDescriptor& v = m_volumeDescriptor.descriptor;
				return "No VolumeDescriptor given: the default volume of " + layoutText(v) + " of " + SettingLimits::boundText(v.spacing.x()) + " mm is reconstructed";
			});
		// updateVolume builds the outer region as well when the mode is on, so the second branch
		// is for a change of the outer region alone. With the mode off its dirty flag waits.
		if (m_volumeDirty)
			updateVolume();
		else if (m_outerDirty && p_regionOfInterestEnabled.value())
			updateRegionOfInterestVolume();
		const auto start = std::chrono::steady_clock::now();
		const CT::Status status = m_solver->solve(m_progress);
		// The solve's share of a run, for the benchmark's split into reading, solving and writing.
		Log::logLazy(Log::Debug, "CT.Reconstruction", [&] {
			char text[64];
			std::snprintf(text, sizeof(text), "Solve: %.3f s", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
			return std::string(text);
		});
		// Everything but success, a cancelled solve included, keeps the status set at the top and
		// leaves m_solved false.
		if (status == CT::Status::Success)
		{
			m_status = Success;
			m_solved = true;
		}
		m_volume->setModality(Data::Modality::CT);
		// Sent after a failed solve too, since the solver may already have changed the volume; the
		// refusals above return before it.
		signalChanged.emitSignal();
	}

	bool ReconstructionAlgorithm::survivesDataDeletion(const Data* data) const
	{
		// The projections are held by reference: the algorithm cannot outlive them either.
		if (data == m_volume || data == &m_projections)
			return false;
		return Algorithm::survivesDataDeletion(data);
	}

	OwningDataList ReconstructionAlgorithm::takeOutput()
	{
		if (!m_solved || !m_output)
			return {};
		// Moving empties m_output, which is what makes a second call return an empty list.
		return OwningDataList(std::move(m_output));
	}

	void ReconstructionAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// The parameters come first: a new problem or solver name makes the very objects that the
		// blocks below are then applied to.
		Algorithm::configure(properties);
		if (m_problem)
			if (const Properties* block = properties->subProperties("OptimizationProblem"))
				m_problem->configure(block);
		// The solver reads from the algorithm's own block, whereas the problem has a block of its
		// own.
		if (m_solver)
			m_solver->configure(properties);
		configureDescriptors(*properties);
		// Last, whatever changed: the descriptors are not parameters of their own.
		signalParametersChanged.emitSignal();
	}

	void ReconstructionAlgorithm::configureDescriptors(const Properties& settings)
	{
		const Properties* properties = &settings;
		// An initial volume is used as it is: its description is read-only.
		if (const Properties* block = properties->subProperties("VolumeDescriptor"); block && !m_initial)
		{
			// Values are read into a copy, so that the result can be compared with the current
			// description and an unchanged block triggers no rebuild.
			ImageDescriptorWorld d = m_volumeDescriptor;
			m_volumeGiven = true;
			readDescriptor(*block, d, m_volumeRefused);
			bool changed = false;
			Eigen::Vector3d centre = Eigen::Vector3d::Zero();
			// The centre is compared exactly and apart from the rest, so that even a move small
			// enough for isApprox to accept is applied.
			if (block->param("center", centre) && centre.allFinite() && centre != d.matrixToWorld.block<3, 1>(0, 3))
			{
				d.matrixToWorld.block<3, 1>(0, 3) = centre;
				changed = true;
			}
			if (changed || !d.isApprox(m_volumeDescriptor, 64))
			{
				m_volumeDescriptor = d;
				// Only marks the volume: several settings can change in a row and the image is
				// allocated once, at the next compute.
				m_volumeDirty = true;
				signalVolumeChanged.emitSignal();
			}
		}
		if (const Properties* block = properties->subProperties("ROIVolumeDescriptor"); block && !initialHasOuterRegion())
		{
			ImageDescriptorWorld d = m_outerDescriptor;
			readDescriptor(*block, d, m_outerRefused);
			Eigen::Vector3d centre = Eigen::Vector3d::Zero();
			if (block->param("center", centre) && centre.allFinite() && centre != d.matrixToWorld.block<3, 1>(0, 3))
			{
				m_outerDescriptor.matrixToWorld.block<3, 1>(0, 3) = centre;
				m_outerDirty = true;
				signalVolumeChanged.emitSignal();
				return;
			}
			if (!d.isApprox(m_outerDescriptor, 64))
			{
				m_outerDescriptor = d;
				m_outerDirty = true;
				// While the mode is off no image depends on this description, so the change is
				// kept without announcing a changed volume.
				if (p_regionOfInterestEnabled.value())
					signalVolumeChanged.emitSignal();
			}
		}
	}

	void ReconstructionAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		if (m_problem)
		{
			Properties* block = properties->addSubProperties("OptimizationProblem");
			block->setAttributes({{"collapsible", "true"}});
			m_problem->configuration(block);
		}
		if (m_solver)
			m_solver->configuration(properties);
		Properties* volume = properties->addSubProperties("VolumeDescriptor");
		// Refused texts go along with the accepted values, so the listing shows what was entered
		// and not the value still in use.
		writeDescriptor(m_volumeDescriptor, *volume, m_volumeRefused);
		Properties* outer = properties->addSubProperties("ROIVolumeDescriptor");
		writeDescriptor(m_outerDescriptor, *outer, m_outerRefused);
		// The same keys that readDescriptor accepts are locked when the images come from the
		// initial volume, matching the blocks that configureDescriptors ignores.
		for (const auto& [block, readOnly] : {std::pair{volume, m_initial != nullptr}, {outer, initialHasOuterRegion()}})
			if (readOnly)
				for (const char* key : {"type", "width", "height", "slices", "spacing", "center"})
					block->setParamAttributes(key, {{"read-only", "true"}});
		// The block is hidden but still written, so saved settings keep the requested outer region
		// while the mode is off.
		if (!p_regionOfInterestEnabled.value())
			outer->setAttributes({{"hidden", "true"}});
	}
}
