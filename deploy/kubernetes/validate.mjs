// Validates the manifests in this directory against Kubernetes' own schemas
// (the kubernetes-models package), then checks what the schemas cannot: that
// the objects fit together and agree with tts_server's flags.
//   node deploy/kubernetes/validate.mjs
// Exit status: 0 when all hold; 1 with a line per fault; 77 when the
// modules are not installed (scripts/kubernetes-check.sh installs them).

import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
let YAML;
try {
  YAML = (await import('yaml')).default;
  await import('kubernetes-models/apps/v1');
} catch (e) {
  console.log(`SKIPPED: ${join(here, 'node_modules')} lacks kubernetes-models or yaml; ` +
              'run scripts/kubernetes-check.sh (npm ci in deploy/kubernetes/)');
  process.exit(77);
}

const faults = [];
const fault = (text) => faults.push(text);

// The model class for an object, from its apiVersion and kind.
async function modelOf(doc) {
  const [group, version] = doc.apiVersion.includes('/') ? doc.apiVersion.split('/') : [null, doc.apiVersion];
  const module = await import(group ? `kubernetes-models/${group}/${version}` : `kubernetes-models/${version}`);
  const Model = module[doc.kind];
  if (!Model) throw new Error(`no schema for ${doc.apiVersion} ${doc.kind}`);
  return Model;
}

// Schema errors of `doc`, as text; empty when it is valid.
async function schemaErrors(doc) {
  try {
    const Model = await modelOf(doc);
    new Model(doc).validate();
    return '';
  } catch (e) {
    return String(e.message || e);
  }
}

const objects = [];
for (const file of readdirSync(here).filter((f) => f.endsWith('.yaml')).sort()) {
  for (const document of YAML.parseAllDocuments(readFileSync(join(here, file), 'utf8'))) {
    if (document.errors.length > 0) fault(`${file}: ${document.errors[0].message}`);
    const doc = document.toJS();
    if (doc === null) continue;
    objects.push({ file, doc });
    const errors = await schemaErrors(doc);
    if (errors) fault(`${file}: ${doc.kind} ${doc.metadata?.name}: ${errors}`);
  }
}

const find = (kind, pred = () => true) => objects.filter((o) => o.doc.kind === kind && pred(o.doc)).map((o) => o.doc);
const deployments = find('Deployment');
const services = find('Service');
const budgets = find('PodDisruptionBudget');
const autoscalers = find('HorizontalPodAutoscaler');
for (const [kind, list] of [['Deployment', deployments], ['PodDisruptionBudget', budgets],
                            ['HorizontalPodAutoscaler', autoscalers]]) {
  if (list.length !== 1) fault(`expected one ${kind}, found ${list.length}`);
}
if (services.length !== 2) fault(`expected two Services, found ${services.length}`);

const deployment = deployments[0];
if (deployment) {
  const labels = deployment.spec.template.metadata.labels;
  const selects = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  if (!selects(deployment.spec.selector.matchLabels)) fault('the Deployment does not select its own pods');
  const containers = deployment.spec.template.spec.containers;
  const container = containers.find((c) => c.name === 'tts-server');
  const proxy = containers.find((c) => c.name === 'proxy');
  if (!container || !proxy) fault('the pod lacks its tts-server or proxy container');
  const flag = (name) => {
    const arg = [...(container?.command || []), ...(container?.args || [])].find((a) => a.startsWith(`-${name}=`));
    return arg === undefined ? undefined : arg.slice(name.length + 2);
  };
  // The proxy's configuration: it listens where the pod's ports are, and
  // passes to where the server listens, on loopback only.
  const sidecar = readFileSync(join(here, '..', 'nginx', 'sidecar.conf'), 'utf8');
  const upstreams = [...sidecar.matchAll(/^\s*server 127\.0\.0\.1:(\d+);/gm)].map((m) => m[1]);
  const listens = [...sidecar.matchAll(/^\s*listen (\d+)( http2)?;/gm)].map((m) => Number(m[1]));
  if (proxy && !(proxy.command || []).includes('/etc/nginx/tts/sidecar.conf')) fault('the proxy does not run sidecar.conf');
  if (flag('listen') !== `127.0.0.1:${upstreams[0]}`) fault(`-listen=${flag('listen')} is not where sidecar.conf passes gRPC (127.0.0.1:${upstreams[0]})`);
  if (flag('http_listen') !== `127.0.0.1:${upstreams[1]}`) fault(`-http_listen=${flag('http_listen')} is not where sidecar.conf passes HTTP (127.0.0.1:${upstreams[1]})`);
  // Behind the proxy every call comes from 127.0.0.1: per-address bounds
  // there would hold all clients together.
  for (const name of ['max_live_sessions_per_peer', 'http_max_connections_per_client']) {
    if (flag(name) !== '0') fault(`-${name} is not 0 behind the proxy`);
  }
  if ((container?.ports || []).length > 0) fault('tts-server exposes ports: clients must come through the proxy');
  const ports = proxy?.ports || [];
  const grpcPort = ports.find((p) => p.name === 'grpc');
  if (!grpcPort || grpcPort.containerPort !== 50051 || listens[0] !== 50051) fault('the proxy has no grpc port 50051 that sidecar.conf listens on');
  const httpPort = ports.find((p) => p.name === 'http');
  if (!httpPort || httpPort.containerPort !== listens[1]) fault('the proxy\'s http port is not the one sidecar.conf listens on');
  for (const probe of ['readinessProbe', 'livenessProbe']) {
    if (container?.[probe]?.grpc?.port !== grpcPort?.containerPort) fault(`${probe} is not a gRPC probe of the grpc port`);
  }
  // Resources follow -workers: one CPU per worker.
  const workers = Number(flag('workers'));
  if (!(workers >= 1)) fault('the container sets no -workers');
  if (Number(container.resources.requests.cpu) !== workers) {
    fault(`cpu request ${container.resources.requests.cpu} is not one per worker (-workers=${workers})`);
  }
  // The kubelet's SIGKILL must come after the preStop sleep and the grace period.
  const grace = Number(flag('grace_period') ?? 10);
  const sleep = Number(container.lifecycle?.preStop?.exec?.command?.[1] ?? NaN);
  if (!(sleep > 0)) fault('no preStop sleep');
  // The proxy passes calls for as long as the server takes new ones.
  if (!String(proxy?.lifecycle?.preStop?.exec?.command?.[2] ?? '').startsWith(`sleep ${sleep};`)) {
    fault(`the proxy's preStop does not begin with the server's sleep of ${sleep} s`);
  }
  const termination = deployment.spec.template.spec.terminationGracePeriodSeconds;
  if (!(termination > sleep + grace)) {
    fault(`terminationGracePeriodSeconds ${termination} is not above preStop ${sleep} s + -grace_period ${grace} s`);
  }
  // The HTTP door answers only the Host names it is told of (addresses pass
  // anyway): every Service's name must be one.
  const hosts = (flag('http_allowed_hosts') ?? '').split(',').map((h) => h.trim().toLowerCase());
  for (const service of services) {
    const name = service.metadata.name.toLowerCase();
    if (!hosts.includes('*') && !hosts.includes(name)) {
      fault(`Service ${service.metadata.name} is not in -http_allowed_hosts: the HTTP door would refuse its name`);
    }
  }
  for (const service of services) {
    if (!selects(service.spec.selector)) fault(`Service ${service.metadata.name} does not select the pods`);
    for (const port of service.spec.ports) {
      if (!ports.some((p) => p.name === port.targetPort || p.containerPort === port.targetPort)) {
        fault(`Service ${service.metadata.name} targets port ${port.targetPort}, which the pods lack`);
      }
    }
  }
  if (!services.some((s) => s.spec.clusterIP === 'None')) fault('no headless Service');
  if (!services.some((s) => s.spec.clusterIP !== 'None')) fault('no Service with a cluster address');
  for (const budget of budgets) {
    if (!selects(budget.spec.selector.matchLabels)) fault('the PodDisruptionBudget does not select the pods');
  }
  for (const hpa of autoscalers) {
    const target = hpa.spec.scaleTargetRef;
    if (target.kind !== 'Deployment' || target.name !== deployment.metadata.name) fault('the autoscaler scales something else');
    if (!hpa.spec.metrics.some((m) => m.type === 'Resource' && m.resource.name === 'cpu')) fault('the autoscaler ignores CPU');
    if (hpa.spec.minReplicas > deployment.spec.replicas) fault('minReplicas is above the Deployment\'s replicas');
  }
}

// The validator itself must catch a fault: a wrongly typed field and a
// missing required one.
if (deployment) {
  const broken = structuredClone(deployment);
  broken.spec.replicas = 'three';
  if (!(await schemaErrors(broken))) fault('the schema check accepted replicas: "three"');
  const noContainers = structuredClone(deployment);
  delete noContainers.spec.template.spec.containers;
  if (!(await schemaErrors(noContainers))) fault('the schema check accepted a pod without containers');
}

for (const text of faults) console.log(`FAULT: ${text}`);
console.log(`${objects.length} objects checked, ${faults.length} faults`);
process.exit(faults.length === 0 ? 0 : 1);
