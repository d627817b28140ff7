#include "reconstruction/ReconstructionAlgorithm.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "frame/CTFactories.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/StringUtils.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlCBCTProjector.h"
#include "solvers/Functional.h"
#include "solvers/LinearResidual.h"
#include "solvers/OptimizationProblem.h"
#include "solvers/Solver.h"

namespace Kestrion::CT
{
	namespace
	{
		constexpr PropertiesDetail::ParamType kChoiceType = PropertiesDetail::ParamType(9);

		std::string withNone(std::vector<std::string> names)
		{
			names.push_back("none");
			return String::join(names, ",");
		}

		const LinearOperator* operatorOf(const OptimizationProblem* problem)
		{
			const Functional* data = problem ? problem->dataTerm() : nullptr;
			const LinearResidual* r = data ? data->residual() : nullptr;
			return r ? r->A() : nullptr;
		}

		void writeDescriptor(const ImageDescriptorWorld& d, Properties& block)
		{
			block.setParam("type", static_cast<int>(d.descriptor.pixelType));
			block.setParam("width", d.descriptor.width);
			block.setParam("height", d.descriptor.height);
			block.setParam("slices", d.descriptor.slices);
			block.setParam("spacing", d.descriptor.spacing);
			block.setParam("center", Eigen::Vector3d(d.matrixToWorld.block<3, 1>(0, 3)));
			block.setParam("channels", d.descriptor.channels);
			block.setParam("shift", d.descriptor.shift);
			block.setParam("scale", d.descriptor.scale);
			block.setParam("metric", d.descriptor.isMetric);
			for (const char* hidden : {"channels", "shift", "scale", "metric"})
				block.setParamAttributes(hidden, {{"hidden", "true"}});
		}

		/// The block's values over `d`; sizes below 1 and spacings that are not positive and finite
		/// are refused (the old value stays).
		void readDescriptor(const Properties& block, ImageDescriptorWorld& d)
		{
			int type = static_cast<int>(d.descriptor.pixelType);
			if (block.param("type", type) && isValidPixelType(static_cast<PixelType>(type)))
				d.descriptor.pixelType = static_cast<PixelType>(type);
			for (auto [key, target] : {std::pair{"width", &d.descriptor.width}, {"height", &d.descriptor.height}, {"slices", &d.descriptor.slices}})
			{
				int v = *target;
				if (block.param(key, v) && v >= 1)
					*target = v;
			}
			Eigen::Vector3d spacing = d.descriptor.spacing;
			if (block.param("spacing", spacing) && spacing.allFinite() && (spacing.array() > 0.0).all())
				d.descriptor.spacing = spacing;
		}
	}

	ReconstructionAlgorithm::ReconstructionAlgorithm(SharedImageSet& projections, SharedImageSet* initial)
		: m_volumeDescriptor(ImageDescriptor(PixelType::Float, 512, 512, 512))
		, m_projections(projections)
		, m_initial(initial)
	{
		if (m_initial && m_initial->get(0))
			m_volumeDescriptor = m_initial->get(0)->descriptorWorld();

		ConeBeamMetadata* metadata = ConeBeamMetadata::get(m_projections);
		double extent = 512.0;
		if (metadata)
		{
			if (metadata->usingLegacyGeometry())
			{
				if (metadata->geometry().reconSize == 0.0)
					metadata->geometry().reconSize = 512.0;
				extent = metadata->geometry().reconSize;
			}
			else
			{
				if (metadata->p_reconSize.value() == 0.0)
					metadata->p_reconSize.setValue(512.0);
				extent = metadata->p_reconSize.value();
			}
		}
		if (!m_initial)
		{
			const double s = extent / m_volumeDescriptor.descriptor.width;
			m_volumeDescriptor.descriptor.spacing = Eigen::Vector3d::Constant(s);
			m_volumeDescriptor.descriptor.isMetric = true;
			if (metadata && metadata->usingLegacyGeometry())
			{
				m_volumeDescriptor.matrixToWorld = Eigen::Matrix4d::Identity();
				m_volumeDescriptor.matrixToWorld.block<3, 1>(0, 3) = metadata->geometry().isoMatrix().inverse().block<3, 1>(0, 3);
			}
		}

		m_output = std::make_unique<SharedImageSet>();
		m_output->setModality(Data::Modality::CT);
		m_volume = m_output.get();
		// Built at the first compute, so that a volume described by the settings is the first one
		// allocated (the default is 512^3 floats).
		m_volumeDirty = true;

		p_problem.setType(kChoiceType);
		p_problem.setAttribute("values", withNone(Singleton<OptimizationProblemFactory>::instance().availableTypes()));
		p_problem.setLabel("Problem");
		problemChanged();
		p_problem.signalValueChanged.connect(this, [this] { problemChanged(); });
		p_solver.setType(kChoiceType);
		setSolverChoices(withNone(Singleton<SolverFactory>::instance().availableTypes()));
		p_solver.setLabel("Solver");
		solverChanged();
		p_solver.signalValueChanged.connect(this, [this] { solverChanged(); });
	}

	ReconstructionAlgorithm::~ReconstructionAlgorithm()
	{
		disconnectAllSignals();
		m_output.reset();
		// The solver refers to the problem.
		m_solver.reset();
		m_problem.reset();
	}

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
		m_solver.reset();
		if (p_problem.value() == "none")
		{
			m_problem.reset();
			setSolverChoices(withNone(Singleton<SolverFactory>::instance().availableTypes()));
			return;
		}
		auto projector = std::make_unique<GlCBCTProjector>(*m_volume, m_projections);
		if (const LinearOperator* previous = operatorOf(m_problem.get()))
		{
			Properties settings;
			previous->configuration(&settings);
			projector->configure(&settings);
		}
		auto problem = Singleton<OptimizationProblemFactory>::instance().create(p_problem.value(), *m_volume, std::move(projector), m_projections);
		m_problem = std::move(problem);
		setSolverChoices(m_problem ? withNone(Singleton<SolverFactory>::instance().compatibleTypes(*m_problem)) : std::string("none"));
	}

	void ReconstructionAlgorithm::solverChanged()
	{
		auto& factory = Singleton<SolverFactory>::instance();
		std::string name = p_solver.value();
		if (m_problem && name != "none" && !factory.isCompatible(name, *m_problem))
		{
			const auto compatible = factory.compatibleTypes(*m_problem);
			name = compatible.empty() ? "none" : compatible.front();
			SignalBlocker block(p_solver.signalValueChanged);
			p_solver.setValue(name);
		}
		if (!m_problem || name == "none")
		{
			SignalBlocker block(p_solver.signalValueChanged);
			p_solver.setValue(std::string("none"));
			m_solver.reset();
			return;
		}
		m_solver.reset();
		m_solver = factory.create(name, *m_problem);
	}

	void ReconstructionAlgorithm::setVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool defer)
	{
		if (descriptor.isApprox(m_volumeDescriptor, 64))
			return;
		m_volumeDescriptor = descriptor;
		if (defer)
			m_volumeDirty = true;
		else
			updateVolume();
	}

	void ReconstructionAlgorithm::updateVolume()
	{
		if (m_initial)
		{
			if (m_volume->empty())
				for (int i = 0; i < m_initial->size(); ++i)
					m_volume->add(std::shared_ptr<SharedImage>(m_initial->get(i)->clone()));
		}
		else
		{
			ImageDescriptor d = m_volumeDescriptor.descriptor;
			d.channels = std::max(1, d.channels);
			auto image = std::make_shared<SharedImage>(d);
			if (m_volume->empty())
				m_volume->add(image);
			else
				m_volume->replace(0, image);
		}
		if (SharedImage* first = m_volume->get(0))
		{
			first->setMatrixToWorld(m_volumeDescriptor.matrixToWorld);
			if (first->descriptor().pixelType <= PixelType::UInt)
			{
				ImageDescriptor d = first->descriptor();
				d.shift = p_shiftAndScale.value().x();
				d.scale = p_shiftAndScale.value().y();
				first->setDescriptor(d);
			}
		}
		m_volume->setSelection(Selection::fromAll(m_volume->size()));
		m_volumeDirty = false;
	}

	void ReconstructionAlgorithm::compute()
	{
		if (m_volumeDirty)
			updateVolume();
		m_status = Error;
		m_solved = false;
		if (!m_solver)
		{
			Log::log(Log::Error, "", "No solver set");
			return;
		}
		const CT::Status status = m_solver->solve(m_progress);
		if (status == CT::Status::Success)
		{
			m_status = Success;
			m_solved = true;
		}
		m_volume->setModality(Data::Modality::CT);
		signalChanged.emitSignal();
	}

	OwningDataList ReconstructionAlgorithm::takeOutput()
	{
		if (!m_solved || !m_output)
			return {};
		return OwningDataList(std::move(m_output));
	}

	void ReconstructionAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Algorithm::configure(properties);
		if (m_problem)
			if (const Properties* block = properties->subProperties("OptimizationProblem"))
				m_problem->configure(block);
		if (m_solver)
			m_solver->configure(properties);
		if (const Properties* block = properties->subProperties("VolumeDescriptor"))
		{
			ImageDescriptorWorld d = m_volumeDescriptor;
			readDescriptor(*block, d);
			bool changed = false;
			Eigen::Vector3d centre;
			if (block->param("center", centre) && centre.allFinite() && centre != d.matrixToWorld.block<3, 1>(0, 3))
			{
				d.matrixToWorld.block<3, 1>(0, 3) = centre;
				changed = true;
			}
			if (!m_initial && (changed || !d.isApprox(m_volumeDescriptor, 64)))
			{
				m_volumeDescriptor = d;
				m_volumeDirty = true;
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
		writeDescriptor(m_volumeDescriptor, *volume);
		if (m_initial)
			for (const char* key : {"type", "width", "height", "slices", "spacing", "center"})
				volume->setParamAttributes(key, {{"read-only", "true"}});
	}
}
